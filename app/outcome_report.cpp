#include "app/outcome_report.h"

#include "platform/system/diagnostics.h"
#include "platform/system/fileutils.h"

namespace {

// One line; the value escaped again, so that even a value that came from
// elsewhere cannot end the line or forge another.
void AddLine(std::string& text, const char* key, const std::string& utf8_value) {
  text.append(key).append("=").append(EscapeForDiagnostic(utf8_value)).append("\n");
}

}  // namespace

std::string OutcomeReportText(const TOutcomeReport& report) {
  std::string text;
  AddLine(text, "OUTCOME", OutcomeName(report.Outcome));
  AddLine(text, "STEP", report.Step);
  AddLine(text, "RESULT", Cp1252ForDiagnostic(report.Result));
  for (const std::string& cause : report.Causes) AddLine(text, "CAUSE", cause);
  for (const std::string& warning : report.Warnings) AddLine(text, "WARNING", warning);
  return text;
}

TDiagnostic WriteOutcomeReport(const std::string& path, const TOutcomeReport& report) {
  const TFileWrite write = ReplaceFile(path, OutcomeReportText(report));
  return write.written ? TDiagnostic{} : write.reason;
}
