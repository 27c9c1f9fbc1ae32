#include "queue/check.h"

#include <algorithm>

namespace queue {

namespace {

const char* StatusName(int status) {
  switch (status) {
    case kCheckOk:
      return "OK";
    case kCheckWarning:
      return "WARNING";
    case kCheckCritical:
      return "CRITICAL";
  }
  return "UNKNOWN";
}

}  // namespace

TCheckResult JudgeQueue(const TQueueCounts& counts, const std::vector<TWorkerState>& workers,
                        const TCheckLimits& limits) {
  const int ready = static_cast<int>(std::count_if(workers.begin(), workers.end(),
                                                   [](const TWorkerState& w) { return w.Ready(); }));
  const long oldest = std::max(0L, counts.OldestQueuedSeconds);
  const auto older_than = [&](const std::optional<long>& age) {
    return age && counts.OldestQueuedSeconds >= 0 && counts.OldestQueuedSeconds > *age;
  };
  int status = kCheckOk;
  if (ready == 0 || older_than(limits.CriticalAge)) {
    status = kCheckCritical;
  } else if (ready < limits.MinReady || older_than(limits.WarningAge)) {
    status = kCheckWarning;
  }
  std::string text = std::to_string(counts.Queued) + " queued";
  // The age is named where it is what is wrong.
  if (older_than(limits.WarningAge) || older_than(limits.CriticalAge)) {
    text += " (the oldest for " + std::to_string(oldest) + " s)";
  }
  text += ", " + std::to_string(ready) + " of " + std::to_string(workers.size()) + " modems ready";
  const std::string data = "queued=" + std::to_string(counts.Queued) + " oldest=" + std::to_string(oldest) +
                           "s ready=" + std::to_string(ready);
  return {status, std::string("OSTREL-QUEUE ") + StatusName(status) + " - " + text + " | " + data};
}

TCheckResult UnknownQueue(const std::string& reason) {
  return {kCheckUnknown, "OSTREL-QUEUE UNKNOWN - " + reason};
}

}  // namespace queue
