#include "queue/outcome.h"

#include "platform/system/diagnostics.h"
#include "queue/message.h"

namespace queue {

namespace {

std::optional<TVerdict> VerdictOf(std::string_view outcome) {
  if (outcome == "sent") return TVerdict::vSent;
  if (outcome == "not-sent") return TVerdict::vRetry;
  if (outcome == "refused") return TVerdict::vFailed;
  if (outcome == "unknown") return TVerdict::vUnknown;
  return std::nullopt;
}

// The outcome that an exit status states, with OSTREL_EXIT_STATUS=1.
std::optional<TVerdict> VerdictOfExit(std::optional<int> code) {
  if (!code) return std::nullopt;
  switch (*code) {
    case 0: return TVerdict::vSent;
    case 1: return TVerdict::vRetry;
    case 2: return TVerdict::vFailed;
    case 3: return TVerdict::vUnknown;
    default: return std::nullopt;
  }
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) {
    if (!part.empty()) text += (text.empty() ? "" : "; ") + part;
  }
  return text;
}

// The call's diagnostics, for a call that left no report to say why.
std::string DiagnosticsOf(const std::string& standard_error) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < standard_error.size()) {
    const size_t end = std::min(standard_error.find('\n', at), standard_error.size());
    lines.push_back(HeaderValue(standard_error.substr(at, end - at)));
    at = end + 1;
  }
  return Joined(lines);
}

TCallOutcome WithoutReport(const TCallEnd& end) {
  const std::string diagnostics = DiagnosticsOf(end.StandardError);
  const auto cause = [&](const std::string& what) { return Joined({what, diagnostics}); };
  // The child ends with 127 only when it could not run the program at all.
  if (end.ExitCode == 127) return {TVerdict::vRetry, "", cause("the program could not be started"), {}};
  const auto verdict = VerdictOfExit(end.ExitCode);
  if (!verdict) {
    return {TVerdict::vUnknown, "",
            cause(end.ExitCode ? "the call ended with exit status " + std::to_string(*end.ExitCode) +
                                     " and left no report"
                               : "the call ended without a report"),
            {}};
  }
  if (*verdict == TVerdict::vSent) return {TVerdict::vSent, "", "", {"the call left no report"}};
  return {*verdict, "", cause("the call left no report"), {}};
}

}  // namespace

std::optional<TCallReport> ParseReport(std::string_view bytes) {
  if (bytes.size() > kMaxReportFile) return std::nullopt;
  TCallReport report;
  while (!bytes.empty()) {
    const size_t end = std::min(bytes.find('\n'), bytes.size());
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    // Escaped by the program already; escaping again changes nothing then.
    const std::string value = EscapeForDiagnostic(std::string(line.substr(equals + 1)));
    if (key == "OUTCOME") report.Outcome = value;
    if (key == "STEP") report.Step = value;
    if (key == "RESULT") report.Result = value;
    if (key == "CAUSE") report.Causes.push_back(value);
    if (key == "WARNING") report.Warnings.push_back(value);
  }
  if (!VerdictOf(report.Outcome)) return std::nullopt;
  return report;
}

TCallOutcome JudgeCall(const TCallEnd& end) {
  if (!end.Report) return WithoutReport(end);
  const TCallReport& report = *end.Report;
  TCallOutcome outcome{*VerdictOf(report.Outcome), HeaderValue(report.Result), "", {}};
  for (const auto& warning : report.Warnings) outcome.Warnings.push_back(HeaderValue(warning));
  std::vector<std::string> causes;
  for (const auto& cause : report.Causes) causes.push_back(HeaderValue(cause));
  outcome.Cause = Joined(causes);
  if (outcome.Cause.empty() && outcome.Verdict != TVerdict::vSent) {
    outcome.Cause = HeaderValue(report.Outcome + " at step " + report.Step);
  }
  if (end.ExitCode && VerdictOfExit(end.ExitCode) != outcome.Verdict) {
    // Something is wrong with the call: nobody can tell what the server got.
    outcome.Verdict = TVerdict::vUnknown;
    outcome.Cause = HeaderValue(Joined({"the report says " + report.Outcome + " but the exit status is " +
                                            std::to_string(*end.ExitCode),
                                        outcome.Cause}));
  }
  return outcome;
}

}  // namespace queue
