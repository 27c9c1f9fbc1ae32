#pragma once
// What a worker says of itself, kept as things happen: its device there or
// missing, the message it sends, a rest after failures, its counts. The
// worker writes State() after each change (worker_state.h).

#include <ctime>
#include <optional>
#include <string>

#include "queue/worker_state.h"

namespace queue {

class TWorkerHealth {
 public:
  /// How often a worker looks at its device: while it is missing, and while idle.
  static constexpr int kLookWhileMissing = 2, kLookWhileIdle = 5;

  TWorkerHealth(const std::string& device, int pid, std::time_t now);

  const TWorkerState& State() const { return state_; }

  /// The device looked at (DeviceProblem: "" usable). A line for the system
  /// log (after the device's name) when this changes whether the worker may
  /// claim: missing, then back.
  std::optional<std::string> DeviceLooked(const std::string& problem, std::time_t now);
  /// The device is there: the worker may claim (unless it rests).
  bool HasDevice() const { return state_.State != "device-missing"; }

  void CallBegun(const std::string& id, std::time_t now);
  /// A message filed: where (sent, failed, unknown, expired, retry) and why.
  void Filed(const std::string& where, const std::string& cause, std::time_t now);
  /// Not claiming until `until`, after `failures` failed calls in a row.
  void Resting(std::time_t until, int failures, std::time_t now);
  /// The rest is over (or there was none): ready if its device is there.
  void Rested(std::time_t now);
  void Stopped(std::time_t now);

 private:
  void Become(const std::string& state, std::time_t now);

  TWorkerState state_;
  std::string missing_;  // the device's problem while it is missing
};

}  // namespace queue
