#pragma once
// What each worker says of itself, in the spool's workers/ folder:
//
//   workers/DEVICE.state   the state below as "Name: value" lines, written
//                          whole (a temporary file renamed over it)
//   workers/DEVICE.lock    locked by the worker as long as it lives, so that
//                          a worker that died reads as stopped
//
// DEVICE is the device path made a file name (ttyUSB0 for /dev/ttyUSB0).

#include <ctime>
#include <string>
#include <vector>

#include "queue/spool.h"

namespace queue {

struct TWorkerState {
  std::string Device;     // "/dev/ttyUSB0"
  std::string State;      // "ready", "sending", "device-missing", "resting", "stopped"
  std::string Since;      // IsoTime
  std::string MessageId;  // while sending
  std::string LastError;
  std::string Until;      // while resting: when it claims again
  int Pid = 0;
  std::string Started;    // IsoTime of the worker's start
  int FailuresInARow = 0;
  // Counts since start, by where the worker filed each message.
  int Sent = 0, Failed = 0, Unknown = 0, Expired = 0, Retried = 0;

  /// Alive and has its device, idle or sending.
  bool Ready() const;
  bool operator==(const TWorkerState&) const = default;
};

/// Every worker that has written its state, by device; a worker whose lock is
/// free reads as stopped.
std::vector<TWorkerState> ReadWorkerStates(const TSpool& spool);

/// The worker's own side: holds the device's lock and writes its state.
class TWorkerStateFile {
 public:
  TWorkerStateFile() = default;
  ~TWorkerStateFile();
  TWorkerStateFile(const TWorkerStateFile&) = delete;
  TWorkerStateFile& operator=(const TWorkerStateFile&) = delete;

  /// Takes the lock of `device`'s state; the reason when it cannot (another
  /// live worker serves the device), else "".
  std::string Open(const TSpool& spool, const std::string& device);

  /// Writes `state` whole; the reason on failure, else "".
  std::string Write(const TWorkerState& state);

 private:
  std::string folder_, name_;
  int lock_ = -1;
};

/// The file name that stands for `device` in workers/.
std::string WorkerFileName(const std::string& device);

}  // namespace queue
