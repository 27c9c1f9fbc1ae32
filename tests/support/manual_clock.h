#pragma once
// A tick counter that moves only when the program waits (or the test moves
// it), so that waits of seconds take no time.

#include <cstdint>

#include "platform/ticks.h"

namespace support {

struct TManualClock : TTickClock {
  uint32_t now = 0;
  uint32_t Now() override { return now; }
  void Elapse(uint32_t milliseconds) override { now += milliseconds; }
};

}  // namespace support
