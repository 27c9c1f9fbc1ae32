/*
 * Keeps a worker's published state in step with what its loop reports. Become is the one place
 * where the state's name changes, and it clears what belongs to the state left. missing_ remembers
 * the device's problem beside it, so that the end of a call or a rest can return to
 * "device-missing" instead of "ready".
 */
#include "queue/health.h"

namespace queue {

TWorkerHealth::TWorkerHealth(const std::string& device, int pid, std::time_t now) {
  state_.Device = device;
  state_.Pid = pid;
  state_.Started = IsoTime(now);
  Become("ready", now);
}

void TWorkerHealth::Become(const std::string& state, std::time_t now) {
  // Since stays at the first entry when the same state is reported again.
  if (state_.State == state) return;
  state_.State = state;
  state_.Since = IsoTime(now);
  if (state != "sending") state_.MessageId.clear();
  if (state != "resting") state_.Until.clear();
}

std::optional<std::string> TWorkerHealth::DeviceLooked(const std::string& problem, std::time_t now) {
  if (!problem.empty()) {
    // While it sends, the call itself tells how the device fares.
    if (state_.State == "sending" || problem == missing_) return std::nullopt;
    // A different problem while the device is still missing updates LastError but gives no second
    // log line.
    const bool first = missing_.empty();
    missing_ = problem;
    state_.LastError = problem;
    Become("device-missing", now);
    if (!first) return std::nullopt;
    return problem + "; claiming nothing until it is back";
  }
  if (missing_.empty()) return std::nullopt;
  missing_.clear();
  Become("ready", now);
  return "the device is back; claiming again";
}

void TWorkerHealth::CallBegun(const std::string& id, std::time_t now) {
  Become("sending", now);
  state_.MessageId = id;
}

void TWorkerHealth::Filed(const std::string& where, const std::string& cause, std::time_t now) {
  if (where == "sent") {
    ++state_.Sent;
    state_.FailuresInARow = 0;
  } else if (where == "retry") {
    ++state_.Retried;
    // Retry, retry, sent counts 1, 2, 0; unknown, expired and failed leave the row as it is.
    ++state_.FailuresInARow;
  } else if (where == "unknown") {
    ++state_.Unknown;
  } else if (where == "expired") {
    ++state_.Expired;
  } else {
    ++state_.Failed;
  }
  if (!cause.empty()) state_.LastError = cause;
  // A filing that comes outside a call, say during a rest, leaves the state alone.
  if (state_.State == "sending") Become(missing_.empty() ? "ready" : "device-missing", now);
}

void TWorkerHealth::Resting(std::time_t until, int failures, std::time_t now) {
  state_.FailuresInARow = failures;
  Become("resting", now);
  state_.Until = IsoTime(until);
}

void TWorkerHealth::Rested(std::time_t now) {
  if (state_.State == "resting") Become(missing_.empty() ? "ready" : "device-missing", now);
}

void TWorkerHealth::Stopped(std::time_t now) { Become("stopped", now); }

}  // namespace queue
