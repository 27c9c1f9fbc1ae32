#pragma once
// The millisecond tick counter: CLOCK_MONOTONIC in milliseconds, truncated to
// 32 bits, so it wraps after about 49.7 days. Tests substitute the clock.

#include <cstdint>

class TTickClock {
 public:
  virtual ~TTickClock() = default;
  virtual uint32_t Now() = 0;
  /// Stands for an idle wait of `milliseconds`: a substituted clock moves on
  /// instead of the process sleeping.
  virtual void Elapse(uint32_t milliseconds) = 0;
};

uint32_t GetTickCount();

/// The system's counter, CLOCK_MONOTONIC in milliseconds, before truncation.
uint64_t SystemTickCount64();

/// Installs `clock` in place of the system's counter; nullptr restores it.
void SetTickClock(TTickClock* clock);
TTickClock* SubstitutedTickClock();
