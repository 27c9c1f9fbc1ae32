#pragma once
// Time on the monotonic clock, counted from the start of the program.

#include <cstdint>

namespace vmodem {

using Millis = int64_t;
using Micros = int64_t;

/// The first call of either fixes the start; call one once at the very beginning.
Micros MicrosNow();
Millis Now();

}  // namespace vmodem
