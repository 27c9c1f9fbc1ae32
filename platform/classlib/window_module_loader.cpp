// The program's side of the seam: the window front end, loaded from its
// module beside the program only when a window is to be shown (a run without
// a display maps no toolkit or X11 library), and the host the module is
// handed. A module that is missing or broken, or that needs a library the
// machine lacks, is said in one line on a terminal; the caller then goes on as
// if there were no display.

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "platform/classlib/application.h"
#include "platform/classlib/commandline.h"
#include "platform/classlib/frontend.h"
#include "platform/classlib/window_module.h"
#include "platform/system/console.h"
#include "platform/system/diagnostics.h"
#include "platform/system/doorbell.h"
#include "platform/system/module_file.h"
#include "platform/system/text.h"

namespace {

class TApplicationWindowHost final : public TWindowHost {
 public:
  std::string Title() const override { return Application ? Application->Title() : std::string(); }
  void Terminate() override {
    if (Application) Application->Terminate();
  }
  void DrainWakeUp(int fd) override { DrainCounter(fd); }
};

// Never destroyed: a toolkit callback at exit may still ask for it.
constinit TApplicationWindowHost application_window_host;

// Empty when the program's own path is unknown (no /proc): a module name
// without a folder would be looked up elsewhere.
std::string ModulePath() {
  const std::string program = ParamStr(0);
  if (program.empty()) return "";
  return PathToSystem(program.substr(0, program.rfind('/') + 1)) + kWindowModuleName;
}

void SayNoWindow(const std::string& reason) {
  if (isatty(STDERR_FILENO)) {
    WriteStandardError(Formatted(Translated("ostrel: no window: %s"), {reason}) + "\n");
  }
}

// The module stays loaded once opened, even when it proves unfit: the
// toolkit it pulled in may have started itself, and unloading it is not safe.
TWindowModuleFactory LoadFactory(const std::string& path) {
  if (path.empty()) {
    SayNoWindow("the program's own path is unknown, and so is the folder of " +
                std::string(kWindowModuleName));
    return nullptr;
  }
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

TWindowHost& ApplicationWindowHost() { return application_window_host; }

std::unique_ptr<TFrontEnd> CreateWindowFrontEnd() {
  static const TWindowModuleFactory factory = LoadFactory(ModulePath());
  if (!factory) return nullptr;
  return std::unique_ptr<TFrontEnd>(factory(ApplicationWindowHost()));
}
