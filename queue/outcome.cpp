#include "queue/outcome.h"

#include <sstream>
#include <vector>

#include "platform/system/text.h"
#include "queue/message.h"

namespace queue {

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

bool TraceHolds(const std::string& trace, const std::string& notification) {
  for (const auto& line : Lines(trace)) {
    if (line == notification) return true;
  }
  return false;
}

// The program ends its trace with an empty line: a trace without it was cut
// short, and may lack the notifications that matter.
bool Complete(const std::optional<std::string>& trace) {
  return trace && trace->size() >= 4 && trace->compare(trace->size() - 4, 4, "\r\n\r\n") == 0;
}

std::string FirstFailure(const std::optional<std::string>& trace) {
  if (!trace) return "";
  for (const auto& line : Lines(*trace)) {
    if (line.rfind(kFailurePrefix, 0) == 0) return line;
  }
  return "";
}

std::string ResultLine(const std::optional<std::string>& file) {
  if (!file) return "";
  const auto lines = Lines(*file);
  return lines.empty() ? "" : OneLine(Cp1252ToUtf8(lines.front()));
}

std::string CauseOf(const TCallFiles& files, const std::string& fallback) {
  std::string cause = Cp1252ToUtf8(FirstFailure(files.Trace));
  if (cause.empty()) cause = fallback;
  for (const auto& line : Lines(files.StandardError)) {
    const std::string part = OneLine(line);
    if (part.empty()) continue;
    cause += (cause.empty() ? "" : "; ") + part;
  }
  return cause;
}

}  // namespace

TCallOutcome JudgeCall(const TCallFiles& files) {
  if (files.Success) return {TVerdict::vSent, ResultLine(files.Success), ""};
  if (!files.Failure) {
    // No result file: the call died, or could not write it.
    if (files.ExitCode == 0) return {TVerdict::vSent, "", ""};
    // The program never ends with 127: the child could not run it at all.
    if (files.ExitCode == 127 && !files.Trace) {
      return {TVerdict::vRetry, "", CauseOf(files, "the program could not be started")};
    }
    if (files.ExitCode == 2) {
      return {TVerdict::vFailed, "", CauseOf(files, "the program refused the command line")};
    }
    if (Complete(files.Trace) && !TraceHolds(*files.Trace, kFirstPartNotification)) {
      return {TVerdict::vRetry, "", CauseOf(files, "the call failed")};
    }
    return {TVerdict::vUnknown, "", CauseOf(files, "the call ended without a result")};
  }
  const std::string result = ResultLine(files.Failure);
  // Without its trace nobody can tell how far the call got.
  if (!Complete(files.Trace)) return {TVerdict::vUnknown, result, CauseOf(files, "the call left no trace")};
  if (TraceHolds(*files.Trace, kFirstPartNotification)) {
    return {TVerdict::vUnknown, result, CauseOf(files, "")};
  }
  const std::string failure = FirstFailure(files.Trace);
  if (failure == kNoMessageNotification || failure == kNoRecipientNotification) {
    return {TVerdict::vFailed, result, CauseOf(files, "")};
  }
  return {TVerdict::vRetry, result, CauseOf(files, "the call failed")};
}

}  // namespace queue
