#include "tools/clock.h"

#include <chrono>

namespace vmodem {

Millis Now() {
  using std::chrono::steady_clock;
  static const steady_clock::time_point start = steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
}

}  // namespace vmodem
