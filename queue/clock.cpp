#include "queue/clock.h"

#include <algorithm>
#include <climits>

namespace queue {

namespace {

class TSystemClock : public TClock {
 public:
  TTime Now() const override { return std::chrono::steady_clock::now(); }
  TWall Wall() const override { return std::chrono::system_clock::now(); }
  int Wait(pollfd* fds, nfds_t count, TTime deadline) override {
    int timeout = -1;
    if (deadline != kNever) {
      // Rounded up, so that the deadline has passed when poll returns.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    return ::poll(fds, count, timeout);
  }
};

}  // namespace

TClock& SystemClock() {
  static TSystemClock clock;
  return clock;
}

}  // namespace queue
