#pragma once
// A tick counter that moves only when the program waits (or the test moves
// it), so that waits of seconds take no time.

#include <cstdint>

#include "platform/system/ticks.h"

namespace support {

struct TManualClock : TTickClock {
  uint32_t now = 0;
  uint32_t Now() override { return now; }
  void Idle(uint32_t milliseconds, const TIdleBlock&) override { now += milliseconds; }
};

}  // namespace support
