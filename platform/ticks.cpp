#include "platform/ticks.h"

#include <time.h>

#include <atomic>

namespace {
std::atomic<TTickClock*> substituted{nullptr};
}

uint32_t GetTickCount() {
  if (TTickClock* clock = substituted.load()) return clock->Now();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

void SetTickClock(TTickClock* clock) { substituted.store(clock); }

TTickClock* SubstitutedTickClock() { return substituted.load(); }
