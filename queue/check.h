#pragma once
// The probe for monitoring systems, in the monitoring-plugins form: one line
// "OSTREL-QUEUE STATE - text | performance data", and its exit status.

#include <optional>
#include <string>
#include <vector>

#include "queue/census.h"
#include "queue/worker_state.h"

namespace queue {

// The monitoring-plugins exit statuses.
inline constexpr int kCheckOk = 0, kCheckWarning = 1, kCheckCritical = 2, kCheckUnknown = 3;

struct TCheckLimits {
  std::optional<long> WarningAge, CriticalAge;  // seconds; none: no age is checked
  int MinReady = 1;
};

struct TCheckResult {
  int Status = kCheckUnknown;
  std::string Line;  // without its line end
};

/// Critical when no worker is ready or the oldest queued message is older than
/// the critical age; warning when fewer than MinReady are ready or the oldest
/// is older than the warning age; else OK.
TCheckResult JudgeQueue(const TQueueCounts& counts, const std::vector<TWorkerState>& workers,
                        const TCheckLimits& limits);

/// The line of a probe that could not read the spool.
TCheckResult UnknownQueue(const std::string& reason);

}  // namespace queue
