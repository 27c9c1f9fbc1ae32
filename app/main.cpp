// Ostrel: sends one SMS through the remote SMS server, then ends by itself.
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include "app/outcome.h"
#include "app/run_report.h"
#include "app/uostrel.h"
#include "app/usage.h"
#include "platform/classlib/application.h"
#include "platform/classlib/commandline.h"
#include "platform/system/console.h"
#include "platform/system/diagnostics.h"
#include "sms/causes.h"

namespace {

// Shows each cause of `logs` on the front end: those noted before it existed
// (the program's own path), then each as it is noted, on the main thread.
class TCausesShown {
 public:
  TCausesShown(TApplication& application, std::initializer_list<TCauseLog*> logs) : logs_(logs) {
    for (TCauseLog* log : logs_) {
      for (const std::string& cause : log->Noted()) application.FrontEnd().ShowDiagnostic(cause);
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

// The exception being handled, as the cause of a run that stopped: a system
// call's failure with its name, as every diagnostic gives it.
TDiagnostic StopCause() {
  try {
    throw;
  } catch (const std::system_error& e) {
    return SystemReasonInBoth(e.code().value());
  } catch (...) {
    return HandledExceptionCause();
  }
}

}  // namespace

int main(int argc, char** argv) {
  IgnoreBrokenPipes();
  // The run's own causes, beside those of its call, and its line in the system log.
  TRunReport report;
  try {
    UseUserLanguage(OSTREL_LOCALE_DIR);
    SetCommandLine(argc, argv, report.Causes);
    // Asked for its help or version, the program answers and ends: no
    // window, no wait, no file read or touched.
    if (const auto information = RequestedInformation()) {
      WriteStandardOutput(*information);
      return 0;
    }
    TApplication application(CreateFrontEnd());
    application.CatchCloseSignals();
    application.SetTitle("Ostrel");
    FormOstrel = new TFormOstrel(&application, report);
    const TCausesShown causes_shown(application, {&report.Causes, &FormOstrel->NvlSms1->Causes()});
    application.Run();
  } catch (...) {
    // The application could not be made (its wake-up or timer descriptor),
    // or its loop raised. The outcome reaches the caller through the result
    // files and the report; the exit status says only what
    // OSTREL_EXIT_STATUS asks for.
    ReportStoppedRun(report, ParamStr(1), StopCause());
  }
  WriteRequestedReport(report);
  return ExitStatus(report.Outcome, std::getenv("OSTREL_EXIT_STATUS"));
}
