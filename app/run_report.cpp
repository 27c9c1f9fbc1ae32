#include "app/run_report.h"

#include "platform/diagnostics.h"
#include "platform/system_log.h"

void NoteUnreadableConfiguration(const std::string& path, const std::string& unread) {
  if (unread.empty()) return;
  NoteCause("no configuration read from " + PathForDiagnostic(path) + ": " + unread +
            "; the defaults are used: Port COM1 (/dev/ttyS0), no result files, no log");
}

std::string RunReportLine(const std::string& recipient, bool sent, const std::string& failure,
                          const std::vector<std::string>& causes) {
  std::string line = "recipient " + Cp1252ForDiagnostic(recipient) + ": ";
  line += sent ? "sent" : "not sent";
  if (!failure.empty()) line += ": " + Cp1252ForDiagnostic(failure);
  for (size_t i = 0; i < causes.size(); ++i) {
    line += (i == 0 ? (sent ? "; note: " : "; cause: ") : "; ") + causes[i];
  }
  return line;
}

void ReportRun(const std::string& recipient, bool sent, const std::string& failure) {
  WriteSystemLog(sent ? TLogLevel::llInfo : TLogLevel::llError,
                 RunReportLine(recipient, sent, failure, TakeCauses()));
}
