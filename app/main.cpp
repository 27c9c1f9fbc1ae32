// Ostrel: sends one SMS through the remote SMS server, then ends by itself.
#include <cstdlib>

#include "app/outcome.h"
#include "app/uostrel.h"
#include "app/usage.h"
#include "platform/classlib/application.h"
#include "platform/classlib/commandline.h"
#include "platform/system/console.h"
#include "platform/system/diagnostics.h"

namespace {

// Shows each cause on the front end as it is noted, on the main thread.
class TCausesShown {
 public:
  explicit TCausesShown(TApplication& application) {
    SetCauseListener([&application](const std::string& cause) {
      application.Synchronize([&] { application.FrontEnd().ShowDiagnostic(cause); });
    });
  }
  ~TCausesShown() { SetCauseListener(nullptr); }
  TCausesShown(const TCausesShown&) = delete;
  TCausesShown& operator=(const TCausesShown&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
  TRunOutcome outcome = TRunOutcome::roNotSent;
  IgnoreBrokenPipes();
  try {
    UseUserLanguage(OSTREL_LOCALE_DIR);
    SetCommandLine(argc, argv);
    // Asked for its help or version, the program answers and ends: no
    // window, no wait, no file read or touched.
    if (const auto information = RequestedInformation()) {
      WriteStandardOutput(*information);
      return 0;
    }
    TApplication application(CreateFrontEnd());
    const TCausesShown causes_shown(application);
    application.CatchCloseSignals();
    application.SetTitle("Ostrel");
    FormOstrel = new TFormOstrel(&application);
    application.Run();
    outcome = FormOstrel->Outcome();
  } catch (...) {
    // The outcome reaches the caller through the result files; the exit
    // status says only what OSTREL_EXIT_STATUS asks for.
  }
  return ExitStatus(outcome, std::getenv("OSTREL_EXIT_STATUS"));
}
