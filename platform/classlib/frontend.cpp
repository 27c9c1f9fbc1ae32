// The plain front end's behaviour, which the others fall back to: a wait on
// the two descriptors, and messages on standard error. The window module
// carries a copy of its own.
#include "platform/classlib/frontend.h"

#include <poll.h>
#include <unistd.h>

#include "platform/system/console.h"
#include "platform/system/diagnostics.h"
#include "platform/system/text.h"

void TFrontEnd::Wait(int wake_fd, int timer_fd) {
  pollfd fds[] = {{wake_fd, POLLIN, 0}, {timer_fd, POLLIN, 0}};
  // An interrupted wait (a signal) simply returns: the caller looks again.
  poll(fds, 2, -1);
}

void TFrontEnd::ShowException(const std::string& message) {
  WriteStandardError(Cp1252ToUtf8(message) + "\n");
}

void TFrontEnd::ShowDiagnostic(const std::string& line) {
  if (isatty(STDERR_FILENO)) {
    WriteStandardError(line + "\n");
  } else {
    kept_.push_back(line);
  }
}

void TFrontEnd::ShowWarning(const std::string& line) { WriteStandardError(line + "\n"); }

// A script or cron reads standard error only when it holds something: a run
// that failed says why there, one that succeeded stays silent.
void TFrontEnd::ShowResult(const std::string& line, bool failed) {
  if (!failed) return;
  std::string text;
  for (const std::string& kept : kept_) text += kept + "\n";
  kept_.clear();
  if (!line.empty()) text += EscapeForDiagnostic(Cp1252ToUtf8(line)) + "\n";
  WriteStandardError(text);
}
