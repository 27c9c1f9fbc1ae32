#include "app/run_report.h"

#include <cstdlib>

#include "app/uostrel.h"
#include "platform/system/console.h"
#include "platform/system/diagnostics.h"
#include "platform/system/system_log.h"
#include "platform/system/text.h"

void WriteRequestedReport(const TRunReport& report) {
  const char* path = std::getenv("OSTREL_REPORT");
  if (path == nullptr || *path == '\0') return;
  const TOutcomeReport outcome{report.Outcome, report.Step, report.Result,
                               report.Causes.NotedInEnglish(), report.Warnings};
  const TDiagnostic unwritten = WriteOutcomeReport(PathFromSystem(path), outcome);
  if (unwritten.Local.empty()) return;
  const TDiagnostic said = InBothLanguages([&] {
    return Formatted(Translated("report %s not written: %s"),
                     {EscapeForDiagnostic(path), InThisLanguage(unwritten)});
  });
  WriteStandardError(said.Local + "\n");
  WriteSystemLog(TLogLevel::llError, said.English);
}

void NoteUnreadableConfiguration(const std::string& path, const TDiagnostic& unread,
                                 TCauseLog& causes) {
  if (unread.Local.empty()) return;
  causes.Note(InBothLanguages([&] {
    return Formatted(Translated("no configuration read from %s: %s; the defaults are used: "
                                "Port COM1 (/dev/ttyS0), no result files, no log"),
                     {PathForDiagnostic(path), InThisLanguage(unread)});
  }));
}

std::string RunReportLine(const std::string& recipient, bool sent, const std::string& failure,
                          const std::vector<std::string>& causes) {
  std::string line = "recipient " + Cp1252ForDiagnostic(recipient) + (sent ? ": sent" : ": not sent");
  if (!failure.empty()) line += ": " + Cp1252ForDiagnostic(failure);
  for (size_t i = 0; i < causes.size(); ++i) {
    line += (i == 0 ? (sent ? "; note: " : "; cause: ") : "; ") + causes[i];
  }
  return line;
}

void ReportRun(TRunReport& report, const std::string& recipient, bool sent,
               const std::string& failure) {
  WriteSystemLog(sent ? TLogLevel::llInfo : TLogLevel::llError,
                 RunReportLine(recipient, sent, failure, report.Causes.NotedInEnglish()));
  report.Written = true;
}

std::string RefusalReportLine(const std::string& recipient,
                              const std::vector<std::string>& reasons) {
  std::string line = "command line refused: ";
  for (size_t i = 0; i < reasons.size(); ++i) line += (i == 0 ? "" : "; ") + reasons[i];
  if (RecipientAccepted(recipient)) line += "; recipient " + Cp1252ForDiagnostic(recipient);
  return line;
}

void ReportRefusal(TRunReport& report, const std::string& recipient, const TCauseLog& reasons) {
  WriteSystemLog(TLogLevel::llError, RefusalReportLine(recipient, reasons.NotedInEnglish()));
  report.Causes.Keep(reasons);
  report.Written = true;
}

void ReportStoppedRun(TRunReport& report, const std::string& recipient, const TDiagnostic& cause) {
  const TDiagnostic stopped = InBothLanguages([&] {
    return EscapeForDiagnostic(
        Formatted(Translated("the program stopped: %s"), {InThisLanguage(cause)}));
  });
  WriteStandardError(stopped.Local + "\n");
  report.Causes.Note(stopped);
  if (report.Written) return;
  WriteSystemLog(TLogLevel::llError,
                 RunReportLine(recipient, false, "", report.Causes.NotedInEnglish()));
  report.Written = true;
}
