#pragma once
// Text to the standard output and error through write(2). The program keeps
// clear of the iostream objects: their start-up (and the locale it builds)
// brings about 0.5 MB more of the C and C++ libraries into every run's memory.

#include <string_view>

/// Writes all of `text`, retrying an interrupted write; an output that went
/// away (a closed pipe, a terminal gone) just loses the rest.
void WriteStandardOutput(std::string_view text);
void WriteStandardError(std::string_view text);

/// Makes a write to a pipe or socket whose reader has gone fail with EPIPE,
/// which every write of the program handles, instead of ending the program
/// by SIGPIPE (`ostrel --help | head -1`, a caller that stopped listening).
void IgnoreBrokenPipes();
