#pragma once
// When a queued message may go, and in which order: its priority, its expiry,
// the time of its next try. Pure functions of the message and the time.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "queue/message.h"

namespace queue {

enum class TPriority { pLow, pNormal, pHigh };

/// "high", "normal" or "low" (letter case aside); "" is normal.
std::optional<TPriority> ParsePriority(std::string_view text);
const char* PriorityName(TPriority priority);

/// A duration: a whole number followed by "s", "m", "h" or "d" ("90s", "15m",
/// "2h", "1d"), at least one second and at most 366 days; in seconds.
std::optional<long> ParseDuration(std::string_view text);

/// An expiry as `add --expires` takes it: a duration from `now`, or an ISO 8601
/// date with its offset (2027-01-01T12:00:00+01:00, or "Z").
std::optional<std::time_t> ParseExpiry(const std::string& text, std::time_t now);

/// What a message's own headers say of its schedule; `Refusal` tells a
/// "Priority:" or "Expires:" header that does not read.
struct TSchedule {
  TPriority Priority = TPriority::pNormal;
  std::optional<std::time_t> Expires;
  std::optional<std::time_t> RetryAfter;
  std::string Refusal;
};
TSchedule ScheduleOf(const TMessage& message);

/// True when the message's expiry has passed at `now`.
bool Expired(const TSchedule& schedule, std::time_t now);

/// A message ready to be claimed, as the claim order sees it.
struct TClaimable {
  TPriority Priority = TPriority::pNormal;
  long long FirstSeen = 0;  // when the queue first saw it (any monotonic unit)
  std::string Name;         // the last tie-breaker, for a stable order
};
/// The claim order: the highest priority first, then the oldest.
bool ClaimsBefore(const TClaimable& a, const TClaimable& b);

}  // namespace queue
