/*
 * Turns the text of priorities, durations and expiries into values, and orders messages waiting to
 * be claimed. ScheduleOf gathers a message's headers into one TSchedule, which Expired then tests
 * against a time the caller passes in; ClaimsBefore compares two candidates. Nothing here reads
 * the clock or keeps state between calls.
 */
#include "queue/schedule.h"

#include <charconv>

#include "platform/system/letter_case.h"
#include "queue/spool.h"

namespace queue {

namespace {

constexpr long kLongestDuration = 366L * 86400;

}  // namespace

std::optional<TPriority> ParsePriority(std::string_view text) {
  const std::string name = LowerCase(std::string(text));
  if (name.empty() || name == "normal") return TPriority::pNormal;
  if (name == "high") return TPriority::pHigh;
  if (name == "low") return TPriority::pLow;
  return std::nullopt;
}

const char* PriorityName(TPriority priority) {
  switch (priority) {
    case TPriority::pHigh:
      return "high";
    case TPriority::pLow:
      return "low";
    case TPriority::pNormal:
      break;
  }
  return "normal";
}

std::optional<long> ParseDuration(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  long unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  const std::string_view digits = text.substr(0, text.size() - 1);
  // At least one digit is left by the size check above. Nine at most keep the product below within
  // a 64-bit long: 999999999 days is about 8.6e13 seconds.
  if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  long count = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), count);
  const long seconds = count * unit;
  if (seconds < 1 || seconds > kLongestDuration) return std::nullopt;
  return seconds;
}

std::optional<std::time_t> ParseExpiry(const std::string& text, std::time_t now) {
  // "2h" gives now + 7200. A date ends in "Z" or a digit, which ParseDuration refuses, so the two
  // forms cannot be confused.
  if (const auto seconds = ParseDuration(text)) return now + *seconds;
  return ParseIsoTime(text);
}

TSchedule ScheduleOf(const TMessage& message) {
  TSchedule schedule;
  const std::string priority = message.Header("Priority").value_or("");
  if (const auto parsed = ParsePriority(priority)) {
    schedule.Priority = *parsed;
  } else {
    schedule.Refusal = "the priority is not high, normal or low";
  }
  if (const auto expires = message.Header("Expires")) {
    schedule.Expires = ParseIsoTime(*expires);
    if (!schedule.Expires) schedule.Refusal = "the expiry is not an ISO 8601 date with its offset";
  }
  // Unlike the two headers above, one that does not read sets no refusal: the time just stays
  // empty.
  if (const auto retry = message.Header("Retry-After")) schedule.RetryAfter = ParseIsoTime(*retry);
  return schedule;
}

// The bound counts as passed: an expiry of 1000 has expired when now is 1000.
bool Expired(const TSchedule& schedule, std::time_t now) { return schedule.Expires && *schedule.Expires <= now; }

bool ClaimsBefore(const TClaimable& a, const TClaimable& b) {
  // Relies on the enumerators being declared from low to high.
  if (a.Priority != b.Priority) return a.Priority > b.Priority;
  if (a.FirstSeen != b.FirstSeen) return a.FirstSeen < b.FirstSeen;
  return a.Name < b.Name;
}

}  // namespace queue
