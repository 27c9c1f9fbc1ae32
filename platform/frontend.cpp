#include "platform/frontend.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/console.h"
#include "platform/diagnostics.h"
#include "platform/text.h"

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

namespace {

bool HasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

std::unique_ptr<TFrontEnd> TerminalOrNothing() {
  if (isatty(STDERR_FILENO)) return CreateTerminalFrontEnd();
  return std::make_unique<TFrontEnd>();
}

}  // namespace

std::unique_ptr<TFrontEnd> CreateFrontEnd() {
  const char* forced = std::getenv("OSTREL_UI");
  const std::string choice = forced ? forced : "";
  if (choice == "none") return std::make_unique<TFrontEnd>();
  if (choice == "terminal") return CreateTerminalFrontEnd();
  if (choice == "window" || (choice.empty() && HasDisplay())) {
    if (auto window = CreateWindowFrontEnd()) return window;
  }
  return TerminalOrNothing();
}
