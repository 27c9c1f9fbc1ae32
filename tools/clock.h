#pragma once
// Time on the monotonic clock, in microseconds from the start of the program.

#include <cstdint>

namespace vmodem {

using Micros = int64_t;

constexpr Micros MicrosOf(int milliseconds) { return Micros{milliseconds} * 1000; }

/// The first call fixes the start; call it once at the very beginning.
Micros MicrosNow();

}  // namespace vmodem
