#pragma once
// Milliseconds on the monotonic clock, counted from the start of the program.

#include <cstdint>

namespace vmodem {

using Millis = int64_t;

/// The first call fixes the start; call it once at the very beginning.
Millis Now();

}  // namespace vmodem
