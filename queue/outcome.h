#pragma once
// What one call of the program came to, from what the program itself states:
// the report it writes whole at its end (OSTREL_REPORT) and its exit status
// (OSTREL_EXIT_STATUS=1: 0 sent, 1 not sent, 2 refused, 3 outcome unknown).
// No text of the program's notifications is read.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace queue {

enum class TVerdict {
  vSent,     // the program sent the message
  vRetry,    // not sent, and nothing of the message went out: may be tried again
  vFailed,   // not sent, and trying again cannot help
  vUnknown,  // the first part may have reached the server: never sent again by itself
  vExpired,  // its expiry passed before a call: never dialled
};

/// A call's report: one KEY=VALUE a line, control characters escaped.
struct TCallReport {
  std::string Outcome;  // sent, not-sent, unknown or refused
  std::string Step;     // where the call ended
  std::string Result;   // the result line, UTF-8
  std::vector<std::string> Causes;
  std::vector<std::string> Warnings;
};

/// The largest report read; a larger file is not one.
inline constexpr size_t kMaxReportFile = 64 * 1024;

/// The report in `bytes`; nothing when it states no outcome it knows.
std::optional<TCallReport> ParseReport(std::string_view bytes);

/// How a call ended, as far as the worker knows it.
struct TCallEnd {
  std::optional<TCallReport> Report;  // when the call left one
  std::optional<int> ExitCode;        // when the worker saw the program exit
  std::string StandardError;          // the call's diagnostics, UTF-8
};

struct TCallOutcome {
  TVerdict Verdict = TVerdict::vUnknown;
  std::string Result;                 // the result line; "" when there is none
  std::string Cause;                  // why it was not sent, one line
  std::vector<std::string> Warnings;  // what the program warned of, one line each
};

/// The verdict on a call that began. A report and an exit status that say
/// different things leave the outcome unknown; without a report the exit
/// status says it, and a call that ended by a signal or with its worker is
/// unknown.
TCallOutcome JudgeCall(const TCallEnd& end);

}  // namespace queue
