#include <unistd.h>

#include <iostream>

#include "platform/controls.h"
#include "platform/frontend.h"
#include "platform/text.h"

namespace {

// Writes each status text on a line of its own to standard error.
class TTerminalFrontEnd : public TFrontEnd {
 public:
  void Repaint(TControl& control) override {
    auto* status = dynamic_cast<TStatusBar*>(&control);
    if (!status || status->SimpleText().empty()) return;
    std::cerr << Cp1252ToUtf8(status->SimpleText()) << std::endl;
  }
};

}  // namespace

std::unique_ptr<TFrontEnd> CreateTerminalFrontEnd() {
  return std::make_unique<TTerminalFrontEnd>();
}
