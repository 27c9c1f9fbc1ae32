#include "app/run_report.h"

#include <cstdlib>

#include "app/uostrel.h"
#include "platform/system/console.h"
#include "platform/system/diagnostics.h"
#include "platform/system/system_log.h"
#include "platform/system/text.h"
#include "sms/encoding.h"

void WriteRequestedReport(const TRunReport& report) {
  const char* path = std::getenv("OSTREL_REPORT");
  if (path == nullptr || *path == '\0') return;
  const TOutcomeReport outcome{report.Outcome, report.Step, report.Result, report.Causes.Noted(),
                               report.Warnings};
  const std::string unwritten = WriteOutcomeReport(PathFromSystem(path), outcome);
  if (unwritten.empty()) return;
  const std::string said = Formatted(Translated("report %s not written: %s"),
                                     {EscapeForDiagnostic(path), unwritten});
  WriteStandardError(said + "\n");
  WriteSystemLog(TLogLevel::llError, said);
}

void NoteUnreadableConfiguration(const std::string& path, const std::string& unread,
                                 TCauseLog& causes) {
  if (unread.empty()) return;
  causes.Note(Formatted(Translated("no configuration read from %s: %s; the defaults are used: "
                                   "Port COM1 (/dev/ttyS0), no result files, no log"),
                        {PathForDiagnostic(path), unread}));
}

std::string RunReportLine(const std::string& recipient, bool sent, const std::string& failure,
                          const std::vector<std::string>& causes) {
  std::string line =
      Formatted(sent ? Translated("recipient %s: sent") : Translated("recipient %s: not sent"),
                {Cp1252ForDiagnostic(recipient)});
  if (!failure.empty()) line += ": " + Cp1252ForDiagnostic(failure);
  for (size_t i = 0; i < causes.size(); ++i) {
    line += (i == 0 ? (sent ? Translated("; note: ") : Translated("; cause: ")) : "; ") + causes[i];
  }
  return line;
}

void ReportRun(TRunReport& report, const std::string& recipient, bool sent,
               const std::string& failure) {
  WriteSystemLog(sent ? TLogLevel::llInfo : TLogLevel::llError,
                 RunReportLine(recipient, sent, failure, report.Causes.Noted()));
  report.Written = true;
}

std::string RefusalReportLine(const std::string& recipient,
                              const std::vector<std::string>& reasons) {
  std::string line = Translated("command line refused: ");
  for (size_t i = 0; i < reasons.size(); ++i) line += (i == 0 ? "" : "; ") + reasons[i];
  if (RecipientAccepted(recipient)) {
    line += Formatted(Translated("; recipient %s"), {Cp1252ForDiagnostic(recipient)});
  }
  return line;
}

void ReportRefusal(TRunReport& report, const std::string& recipient,
                   const std::vector<std::string>& reasons) {
  WriteSystemLog(TLogLevel::llError, RefusalReportLine(recipient, reasons));
  report.Written = true;
}

void ReportStoppedRun(TRunReport& report, const std::string& recipient, const std::string& cause) {
  const std::string stopped =
      EscapeForDiagnostic(Formatted(Translated("the program stopped: %s"), {cause}));
  WriteStandardError(stopped + "\n");
  if (report.Written) return;
  std::vector<std::string> causes = report.Causes.Noted();
  causes.push_back(stopped);
  WriteSystemLog(TLogLevel::llError, RunReportLine(recipient, false, "", causes));
  report.Written = true;
}

std::vector<std::string> MessageWarnings(const std::string& message) {
  std::vector<std::string> warnings;
  if (message.size() > kMaxCharacters) {
    warnings.push_back(
        Formatted(Translated("the message has %s characters: only the first %s are sent"),
                  {std::to_string(message.size()), std::to_string(kMaxCharacters)}));
  }
  const std::string lost = SentAsFullStops(message);
  if (!lost.empty()) {
    std::string listed;
    for (const char c : lost) {
      listed += (listed.empty() ? "\"" : ", \"") + Cp1252ForDiagnostic({c}) + "\"";
    }
    warnings.push_back(
        Formatted(Translated("the server's character set lacks %s: sent as \".\""), {listed}));
  }
  return warnings;
}
