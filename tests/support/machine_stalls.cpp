#include "support/machine_stalls.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

namespace support {
namespace {

using namespace std::chrono_literals;

constexpr auto kStep = 100ms;
// A wake-up later than this is a stall: far beyond what a loaded machine's
// scheduler makes a sleeping thread wait.
constexpr auto kLate = 500ms;

struct Stall {
  StallClock::time_point from, to;
};

// Written by the watching thread alone, read by the test's: a fixed array and
// a published count, so that nothing is allocated or locked while the tests
// fork their programs.
class StallWatch {
 public:
  void Start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { Watch(); });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
  }
  std::chrono::milliseconds Between(StallClock::time_point from, StallClock::time_point to) const {
    StallClock::duration total{};
    const std::size_t count = count_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
      const auto begin = std::max(from, stalls_[i].from);
      const auto end = std::min(to, stalls_[i].to);
      if (end > begin) total += end - begin;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(total);
  }

 private:
  void Watch() {
    auto last = StallClock::now();
    while (!stop_) {
      std::this_thread::sleep_for(kStep);
      const auto now = StallClock::now();
      if (now - last > kLate) Note({last + kStep, now});
      last = now;
    }
  }
  void Note(const Stall& stall) {
    const std::size_t count = count_.load(std::memory_order_relaxed);
    if (count == stalls_.size()) return;  // a machine that stalls this often fails anyway
    stalls_[count] = stall;
    count_.store(count + 1, std::memory_order_release);
  }

  std::array<Stall, 256> stalls_{};
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

StallWatch& Watch() {
  static StallWatch watch;
  return watch;
}

}  // namespace

void StartWatchingForStalls() { Watch().Start(); }

void StopWatchingForStalls() { Watch().Stop(); }

std::chrono::milliseconds StalledBetween(StallClock::time_point from, StallClock::time_point to) {
  return Watch().Between(from, to);
}

std::chrono::milliseconds RunningBetween(StallClock::time_point from, StallClock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from) - StalledBetween(from, to);
}

}  // namespace support
