// The window front end, loaded from its module beside the program only when
// a window is to be shown: a run without a display maps no toolkit or X11
// library. A module that is missing or broken, or that needs a library the
// machine lacks, is said in one line on a terminal; the caller then goes on as
// if there were no display.

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/console.h"
#include "platform/diagnostics.h"
#include "platform/frontend.h"
#include "platform/module_file.h"
#include "platform/window_module.h"

namespace {

std::string ModulePath() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return (program.parent_path() / kWindowModuleName).string();
}

void SayNoWindow(const std::string& reason) {
  if (isatty(STDERR_FILENO)) {
    WriteStandardError(Formatted(Translated("ostrel: no window: %s"), {reason}) + "\n");
  }
}

// The module stays loaded once opened, even when it proves unfit: the
// toolkit it pulled in may have started itself, and unloading it is not safe.
TWindowModuleFactory LoadFactory(const std::string& path) {
  if (const std::string problem = ModuleFileProblem(path); !problem.empty()) {
    SayNoWindow(path + ": " + problem);
    return nullptr;
  }
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    SayNoWindow(dlerror());
    return nullptr;
  }
  auto factory = reinterpret_cast<TWindowModuleFactory>(dlsym(module, kWindowModuleFactory));
  if (!factory) SayNoWindow(path + ": no " + kWindowModuleFactory);
  return factory;
}

}  // namespace

std::unique_ptr<TFrontEnd> CreateWindowFrontEnd() {
  static const TWindowModuleFactory factory = LoadFactory(ModulePath());
  if (!factory) return nullptr;
  return std::unique_ptr<TFrontEnd>(factory());
}
