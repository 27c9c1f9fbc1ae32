#include "platform/frontend.h"
#include "platform/frontend_window.h"

// This build has no window toolkit: the caller falls back to the terminal.
std::unique_ptr<TFrontEnd> CreateWindowFrontEnd() { return nullptr; }

std::optional<TShownControl> ShownControl(const TControl&) { return std::nullopt; }
unsigned long ShownWindowId() { return 0; }
bool SendWindowCloseRequest() { return false; }
bool SendWindowCloseRequest(unsigned long) { return false; }
