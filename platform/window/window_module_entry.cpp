// The module's side of the seam: its entry point, which the program finds by
// name after loading the module; the program holds the front end it returns.
#include "platform/classlib/window_module.h"
#include "platform/window/frontend_window.h"

extern "C" __attribute__((visibility("default"))) TFrontEnd* OstrelCreateWindowFrontEnd(
    TWindowHost& host) {
  return TWindowFrontEnd::Create(host).release();
}

// The program and the module agree on the factory's type.
[[maybe_unused]] static constexpr TWindowModuleFactory kFactoryType = &OstrelCreateWindowFrontEnd;
