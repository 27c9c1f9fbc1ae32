#include "platform/ticks.h"

#include <time.h>

#include <atomic>

namespace {
std::atomic<TTickClock*> substituted{nullptr};
}

uint64_t SystemTickCount64() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint32_t GetTickCount() {
  if (TTickClock* clock = substituted.load()) return clock->Now();
  return static_cast<uint32_t>(SystemTickCount64());
}

void SetTickClock(TTickClock* clock) { substituted.store(clock); }

TTickClock* SubstitutedTickClock() { return substituted.load(); }
