#pragma once
// An open serial device behind a handle: the descriptor and its locks, the
// DCB and COMMTIMEOUTS last set, the event mask and what the event wait has
// already reported, and one background worker per transfer direction.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/serial/kernel_object.h"
#include "platform/serial/serial.h"
#include "platform/serial/serial_transfer_worker.h"
#include "platform/system/doorbell.h"

/// The error counters of a real UART (all zero on a pseudo-terminal).
struct TLineCounters {
  int breaks = 0, frames = 0, overruns = 0, parities = 0, buffer_overruns = 0;
};

class TSerialDevice : public TKernelObject {
 public:
  /// Takes over an open, locked descriptor in raw mode.
  TSerialDevice(int fd, std::string lock_file, DCB dcb, bool has_modem_lines, bool pseudo_terminal);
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
  std::optional<TTransferResult> RunRead(TTransferJob& job, bool may_wait);
  std::optional<TTransferResult> RunWrite(TTransferJob& job, bool may_wait);
  /// Polls the device for `events` and `worker`'s cancel descriptor; the
  /// device's returned events, or -1 on a cancel.
  int PollTransfer(short events, const TTransferWorker& worker, int timeout_ms);
  /// The masked events that occurred since the last look; an errno value on failure.
  int DetectEvents(DWORD mask, DWORD& found);
  bool NeedsPolling(DWORD mask) const;

  const int fd_;
  const std::string lock_file_;
  const bool has_modem_lines_;
  const bool pseudo_terminal_;
  const TDoorbell wake_;  // ends an event wait: a new mask, a close, output sent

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
