// Ostrel: sends one SMS through the remote SMS server, then ends by itself.
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/outcome.h"
#include "app/uostrel.h"
#include "app/usage.h"
#include "platform/application.h"
#include "platform/commandline.h"
#include "platform/console.h"
#include "platform/diagnostics.h"

namespace {

// Shows each cause of `logs` on the front end as it is noted, on the main thread.
class TCausesShown {
 public:
  TCausesShown(TApplication& application, std::initializer_list<TCauseLog*> logs) : logs_(logs) {
    for (TCauseLog* log : logs_) {
      log->SetListener([&application](const std::string& cause) {
        application.Synchronize([&] { application.FrontEnd().ShowDiagnostic(cause); });
      });
    }
  }
  ~TCausesShown() {
    for (TCauseLog* log : logs_) log->SetListener(nullptr);
  }
  TCausesShown(const TCausesShown&) = delete;
  TCausesShown& operator=(const TCausesShown&) = delete;

 private:
  std::vector<TCauseLog*> logs_;
};

}  // namespace

int main(int argc, char** argv) {
  TRunOutcome outcome = TRunOutcome::roNotSent;
  IgnoreBrokenPipes();
  // The run's own causes, beside those of its call.
  TCauseLog run_causes;
  try {
    UseUserLanguage(OSTREL_LOCALE_DIR);
    SetCommandLine(argc, argv, run_causes);
    // Asked for its help or version, the program answers and ends: no
    // window, no wait, no file read or touched.
    if (const auto information = RequestedInformation()) {
      WriteStandardOutput(*information);
      return 0;
    }
    TApplication application(CreateFrontEnd());
    application.CatchCloseSignals();
    application.SetTitle("Ostrel");
    FormOstrel = new TFormOstrel(&application, run_causes);
    const TCausesShown causes_shown(application, {&run_causes, &FormOstrel->NvlSms1->Causes()});
    application.Run();
    outcome = FormOstrel->Outcome();
  } catch (...) {
    // The outcome reaches the caller through the result files; the exit
    // status says only what OSTREL_EXIT_STATUS asks for.
  }
  return ExitStatus(outcome, std::getenv("OSTREL_EXIT_STATUS"));
}
