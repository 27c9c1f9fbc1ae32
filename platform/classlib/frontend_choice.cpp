// Which front end a run gets: the one OSTREL_UI names, else a window on a
// display, a line on a terminal, or nothing.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/classlib/frontend.h"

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
