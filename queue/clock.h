#pragma once
// The worker's time: a monotonic clock for deadlines, the time of day for the
// dates it writes and the age of files, and the one wait for events up to a
// deadline. Tests hand the worker a clock of their own, so that the settling
// second, the retry delays and the rest after failed calls pass in fake time.

#include <poll.h>

#include <chrono>
#include <ctime>

namespace queue {

class TClock {
 public:
  using TTime = std::chrono::steady_clock::time_point;
  using TWall = std::chrono::system_clock::time_point;
  static constexpr TTime kNever = TTime::max();

  virtual ~TClock() = default;
  virtual TTime Now() const = 0;
  virtual TWall Wall() const = 0;
  /// Waits until one of `fds` is ready or `deadline` (kNever: no deadline) has
  /// passed; poll's result.
  virtual int Wait(pollfd* fds, nfds_t count, TTime deadline) = 0;

  std::time_t WallSeconds() const { return TWall::clock::to_time_t(Wall()); }
  /// The monotonic time that the time of day `when` stands for.
  TTime At(std::time_t when) const {
    return Now() + std::chrono::duration_cast<TTime::duration>(TWall::clock::from_time_t(when) - Wall());
  }
};

/// The system's clocks and poll.
TClock& SystemClock();

}  // namespace queue
