#pragma once
// The millisecond tick counter: CLOCK_MONOTONIC in milliseconds, truncated to
// 32 bits, so it wraps after about 49.7 days. Tests substitute the clock.

#include <cstdint>
#include <functional>

/// How a wait blocks for up to `milliseconds`; it may end sooner, woken by a
/// message.
using TIdleBlock = std::function<void(uint32_t milliseconds)>;

class TTickClock {
 public:
  virtual ~TTickClock() = default;
  virtual uint32_t Now() = 0;
  /// One idle step of a wait, of up to `milliseconds`: the system's clock
  /// lets `block` spend it; a substituted clock moves on instead, and the
  /// process does not sleep.
  virtual void Idle(uint32_t milliseconds, const TIdleBlock& block) = 0;
};

/// The clock in use: the system's, or the one installed by SetTickClock.
TTickClock& TickClock();

uint32_t GetTickCount();

/// The system's counter, CLOCK_MONOTONIC in milliseconds, before truncation.
uint64_t SystemTickCount64();

/// Installs `clock` in place of the system's counter; nullptr restores it.
void SetTickClock(TTickClock* clock);
