#include "platform/system/ticks.h"

#include <time.h>

#include <atomic>

namespace {

class TSystemTickClock : public TTickClock {
 public:
  uint32_t Now() override { return static_cast<uint32_t>(SystemTickCount64()); }
  void Idle(uint32_t milliseconds, const TIdleBlock& block) override { block(milliseconds); }
};

constinit TSystemTickClock system_clock;
std::atomic<TTickClock*> installed{&system_clock};

}  // namespace

uint64_t SystemTickCount64() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

TTickClock& TickClock() { return *installed.load(); }

uint32_t GetTickCount() { return TickClock().Now(); }

void SetTickClock(TTickClock* clock) { installed.store(clock ? clock : &system_clock); }
