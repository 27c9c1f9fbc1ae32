#pragma once
// The background worker of one direction of a device's overlapped transfers.
// It completes each transfer by filling the transfer record and signalling
// its event; what a transfer does is the body that the device gives it.
//
// A transfer with nothing ahead of it starts on the submitting thread. When
// it ends there in full without waiting (the bytes of a read were already
// received, the driver took all of a write), it completes there as well,
// which spares two thread hand-overs on every answer of the modem. Anything
// else (a wait, a short or failed transfer) is finished and completed by the
// worker's thread, exactly as a transfer that never started here.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/serial/kernel_object.h"
#include "platform/serial/serial.h"
#include "platform/system/doorbell.h"

struct TTransferResult {
  int status;  // 0 or an errno value
  DWORD transferred;
};

struct TTransferJob {
  OVERLAPPED* record = nullptr;
  std::shared_ptr<TEventObject> event;
  BYTE* read_buffer = nullptr;    // a read fills the caller's bytes
  std::vector<BYTE> write_bytes;  // a write sends its own copy
  DWORD length = 0;
  COMMTIMEOUTS timeouts{};
  uint64_t generation = 0;  // the worker's abort count when submitted

  // How far the body has gone, kept across the start on the submitting
  // thread and the rest on the worker's.
  using TClock = std::chrono::steady_clock;
  bool started = false;
  DWORD done = 0;
  std::optional<TClock::time_point> deadline;  // the total limit, from the body's start
  TClock::time_point last_byte{};
  bool hung_up = false;
  /// The end the body reached on the submitting thread, for the worker to complete.
  std::optional<TTransferResult> outcome;
};

/// Runs transfers of one direction, in order, on a thread of its own.
class TTransferWorker {
 public:
  /// Runs or goes on with a transfer. Without `may_wait` it returns nothing
  /// where it would have to wait, the job holding how far it went.
  using TBody = std::function<std::optional<TTransferResult>(TTransferJob&, bool may_wait)>;
  /// Throws std::system_error when no thread or descriptor can be had.
  explicit TTransferWorker(TBody body);
  ~TTransferWorker();

  /// Starts `job` here when nothing is ahead of it (see above), else queues it.
  void Submit(TTransferJob job);
  /// Ends the running and queued transfers with ECANCELED; returns once they
  /// have completed.
  void Abort();
  /// Rung by an abort; bodies poll it with the device and drain it when it woke them.
  const TDoorbell& Cancel() const { return cancel_; }
  bool Aborted(const TTransferJob& job) const { return aborts_ != job.generation; }

 private:
  void Loop();
  /// Runs `job` on the submitting thread; true when it completed there.
  bool RunHere(TTransferJob& job);
  void Complete(TTransferJob& job, const TTransferResult& result);
  bool Outstanding(uint64_t generation) const;

  TBody body_;
  TDoorbell cancel_;
  std::atomic<uint64_t> aborts_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TTransferJob> queue_;
  const TTransferJob* running_ = nullptr;
  bool stopping_ = false;
  std::thread thread_;
};
