#include "platform/system/console.h"

#include <signal.h>
#include <unistd.h>

#include "platform/system/fileutils.h"

// Nobody is left to tell when the output itself fails: the program carries on.
void WriteStandardOutput(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

void WriteStandardError(std::string_view text) { WriteAll(STDERR_FILENO, text); }

void IgnoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }
