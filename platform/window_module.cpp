// The window module's entry point: the program finds it by name after
// loading the module and holds the front end it returns.
#include "platform/window_module.h"

#include "platform/frontend_window.h"

extern "C" __attribute__((visibility("default"))) TFrontEnd* OstrelCreateWindowFrontEnd() {
  return TWindowFrontEnd::Create().release();
}

// The program and the module agree on the factory's type.
[[maybe_unused]] static constexpr TWindowModuleFactory kFactoryType = &OstrelCreateWindowFrontEnd;
