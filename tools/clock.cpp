#include "tools/clock.h"

#include <chrono>

namespace vmodem {

Micros MicrosNow() {
  using std::chrono::steady_clock;
  static const steady_clock::time_point start = steady_clock::now();
  return std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - start).count();
}

}  // namespace vmodem
