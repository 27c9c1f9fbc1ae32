#pragma once
// An open serial device behind a handle: the descriptor and its locks, the
// DCB and COMMTIMEOUTS last set, the event mask and what the event wait has
// already reported, and one background worker per transfer direction.

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel_object.h"
#include "platform/serial.h"

struct TTransferJob {
  OVERLAPPED* record = nullptr;
  std::shared_ptr<TEventObject> event;
  BYTE* read_buffer = nullptr;    // a read fills the caller's bytes
  std::vector<BYTE> write_bytes;  // a write sends its own copy
  DWORD length = 0;
  COMMTIMEOUTS timeouts{};
  uint64_t generation = 0;  // the worker's abort count when submitted
};

struct TTransferResult {
  int status;  // 0 or an errno value
  DWORD transferred;
};

/// Runs transfers of one direction, in order, on a thread of its own.
class TTransferWorker {
 public:
  using TBody = std::function<TTransferResult(TTransferJob&)>;
  /// Throws std::system_error when no thread or descriptor can be had.
  explicit TTransferWorker(TBody body);
  ~TTransferWorker();

  void Submit(TTransferJob job);
  /// Ends the running and queued transfers with ECANCELED; returns once they
  /// have completed.
  void Abort();
  /// Readable while an abort is in progress; bodies poll it with the device.
  int CancelFd() const { return cancel_fd_; }
  bool Aborted(const TTransferJob& job) const { return aborts_ != job.generation; }
  /// Clears the cancel descriptor after it woke a poll.
  void DrainCancel() const;

 private:
  void Loop();
  bool Outstanding(uint64_t generation) const;

  TBody body_;
  int cancel_fd_;
  std::atomic<uint64_t> aborts_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TTransferJob> queue_;
  const TTransferJob* running_ = nullptr;
  bool stopping_ = false;
  std::thread thread_;
};

/// The error counters of a real UART (all zero on a pseudo-terminal).
struct TLineCounters {
  int breaks = 0, frames = 0, overruns = 0, parities = 0, buffer_overruns = 0;
};

class TSerialDevice : public TKernelObject {
 public:
  /// Takes over an open, locked descriptor in raw mode.
  TSerialDevice(int fd, std::string lock_file, DCB dcb, bool has_modem_lines, bool pseudo_terminal);
  ~TSerialDevice() override;
  void Close() override;

  int Fd() const { return fd_; }
  bool HasModemLines() const { return has_modem_lines_; }
  /// Linux gives a pseudo-terminal 8 data bits without parity whatever is asked.
  bool PseudoTerminal() const { return pseudo_terminal_; }

  // The state kept for the handle, under the device's lock.
  DCB Dcb();
  void SetDcb(const DCB& dcb);
  COMMTIMEOUTS Timeouts();
  void SetTimeouts(const COMMTIMEOUTS& timeouts);
  /// The input queue size that EV_RX80FULL is measured against.
  void SetInputQueueSize(DWORD size);

  BOOL StartRead(BYTE* buffer, DWORD length, OVERLAPPED* record);
  BOOL StartWrite(const BYTE* buffer, DWORD length, OVERLAPPED* record);
  BOOL Purge(DWORD flags);
  BOOL ClearErrors(DWORD* errors, COMSTAT* status);

  void SetMask(DWORD mask);
  DWORD Mask();
  BOOL WaitEvent(DWORD* events);

 private:
  TTransferResult RunRead(TTransferJob& job);
  TTransferResult RunWrite(TTransferJob& job);
  /// Polls the device for `events` and `worker`'s cancel descriptor; the
  /// device's returned events, or -1 on a cancel.
  int PollTransfer(short events, const TTransferWorker& worker, int timeout_ms);
  /// The masked events that occurred since the last look; an errno value on failure.
  int DetectEvents(DWORD mask, DWORD& found);
  bool NeedsPolling(DWORD mask) const;
  void Poke();

  const int fd_;
  const std::string lock_file_;
  const bool has_modem_lines_;
  const bool pseudo_terminal_;
  const int wake_fd_;

  std::mutex mutex_;
  std::condition_variable wait_ended_;
  DCB dcb_;
  COMMTIMEOUTS timeouts_{};
  DWORD input_queue_ = 4096;
  DWORD mask_ = 0;
  uint64_t mask_generation_ = 0;
  bool waiting_ = false;
  bool closed_ = false;
  DWORD rx_seen_ = 0;     // input bytes the event wait has already reported
  bool tx_busy_ = false;  // bytes handed to the driver since the last EV_TXEMPTY
  int modem_lines_ = 0;   // TIOCM bits at the last look
  TLineCounters wait_counters_, error_counters_;

  TTransferWorker reader_;
  TTransferWorker writer_;
};
