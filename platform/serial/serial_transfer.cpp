// The device's overlapped transfers: the read and write bodies that its
// workers run, with the time-outs of the COMMTIMEOUTS record, and the calls
// that start a transfer or purge them.

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "platform/serial/serial_device.h"

namespace {

using TClock = TTransferJob::TClock;

// Milliseconds left until `deadline`, never negative.
int Remaining(TClock::time_point deadline) {
  // Rounded up so that 0.3 ms left gives 1, not 0: callers take 0 as expired and would otherwise
  // end the transfer early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// The total limit of a transfer: multiplier times length plus constant.
std::optional<TClock::time_point> TotalDeadline(DWORD multiplier, DWORD constant, DWORD length) {
  // Widened before multiplying so that the product cannot overflow 32 bits. Multiplier 10, length
  // 1000 and constant 500 give 10500 ms; a total of 0 means no limit.
  const uint64_t total = uint64_t{multiplier} * length + constant;
  if (total == 0) return std::nullopt;
  return TClock::now() + std::chrono::milliseconds(total);
}

// A negative value means no limit, as it does for poll: -1 and 20 give 20, -1 and -1 stay -1.
int Earliest(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

bool Retry(int error) { return error == EAGAIN || error == EINTR; }

}  // namespace

// Gives the device's events, 0 after a time-out or interruption, or -1 when the cancel bell rang.
int TSerialDevice::PollTransfer(short events, const TTransferWorker& worker, int timeout_ms) {
  pollfd fds[] = {{fd_, events, 0}, {worker.Cancel().Descriptor(), POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) < 0) return 0;  // interrupted: the caller looks again
  if (fds[1].revents) {
    // Drained so that the next poll does not wake at once. A ring may be left over from an abort
    // that found nothing running, so -1 alone ends no transfer; the callers' Aborted test decides.
    worker.Cancel().Drain();
    return -1;
  }
  return fds[0].revents;
}

// May be called twice for one job: first on the submitting thread without waiting, then on the
// worker's. All progress is kept in `job`, and `started` keeps the second call from restarting the
// total limit.
std::optional<TTransferResult> TSerialDevice::RunRead(TTransferJob& job, bool may_wait) {
  const COMMTIMEOUTS& limits = job.timeouts;
  // This combination asks for whatever has already been received, even nothing, without waiting.
  const bool at_once = limits.ReadIntervalTimeout == MAXDWORD &&
                       limits.ReadTotalTimeoutMultiplier == 0 &&
                       limits.ReadTotalTimeoutConstant == 0;
  if (!job.started) {
    job.started = true;
    job.deadline = TotalDeadline(limits.ReadTotalTimeoutMultiplier,
                                 limits.ReadTotalTimeoutConstant, job.length);
  }
  while (job.done < job.length) {
    if (reader_.Aborted(job)) return TTransferResult{ECANCELED, job.done};
    const ssize_t n = read(fd_, job.read_buffer + job.done, job.length - job.done);
    if (n > 0) {
      job.done += static_cast<DWORD>(n);
      job.last_byte = TClock::now();
      std::lock_guard lock(mutex_);
      // Clamped because the count is unsigned: with 3 seen and 5 read it becomes 0 instead of
      // wrapping.
      rx_seen_ -= std::min<DWORD>(rx_seen_, static_cast<DWORD>(n));
      continue;
    }
    if (n < 0 && !Retry(errno)) return TTransferResult{errno, job.done};
    // Tested after the read, not straight after the poll, so bytes that arrived before the hang-up
    // are delivered before EIO is reported.
    if (job.hung_up) return TTransferResult{EIO, job.done};
    if (at_once) break;
    int wait = job.deadline ? Remaining(*job.deadline) : -1;
    // The interval limit starts with the first byte. With 500 ms of the total left and an interval
    // of 20, the wait is at most 20 ms after the last byte.
    if (job.done > 0 && limits.ReadIntervalTimeout != 0) {
      wait = Earliest(wait, Remaining(job.last_byte +
                                      std::chrono::milliseconds(limits.ReadIntervalTimeout)));
    }
    if (wait == 0) break;  // cut short by a time-out: fewer bytes than asked
    if (!may_wait) return std::nullopt;
    const int revents = PollTransfer(POLLIN, reader_, wait);
    job.hung_up = revents > 0 && (revents & (POLLHUP | POLLERR | POLLNVAL));
  }
  return TTransferResult{0, job.done};
}

// Resumes like RunRead, but a hang-up ends it at once, as there is nothing left to collect. A
// time-out gives status 0 with a short count.
std::optional<TTransferResult> TSerialDevice::RunWrite(TTransferJob& job, bool may_wait) {
  if (!job.started) {
    job.started = true;
    job.deadline = TotalDeadline(job.timeouts.WriteTotalTimeoutMultiplier,
                                 job.timeouts.WriteTotalTimeoutConstant, job.length);
  }
  while (job.done < job.length) {
    if (writer_.Aborted(job)) return TTransferResult{ECANCELED, job.done};
    const ssize_t n = write(fd_, job.write_bytes.data() + job.done, job.length - job.done);
    if (n > 0) {
      job.done += static_cast<DWORD>(n);
      std::lock_guard lock(mutex_);
      // Set as soon as the driver takes bytes, which may still be in its output queue when the
      // write completes.
      tx_busy_ = true;
      continue;
    }
    if (n < 0 && !Retry(errno)) return TTransferResult{errno, job.done};
    const int wait = job.deadline ? Remaining(*job.deadline) : -1;
    if (wait == 0) break;
    if (!may_wait) return std::nullopt;
    const int revents = PollTransfer(POLLOUT, writer_, wait);
    if (revents > 0 && (revents & (POLLHUP | POLLERR | POLLNVAL))) {
      return TTransferResult{EIO, job.done};
    }
  }
  wake_.Ring();  // the event wait may now see the output queue empty
  return TTransferResult{0, job.done};
}

namespace {

// Checks the transfer record and takes its event; nullptr with the last error set.
std::shared_ptr<TEventObject> PrepareRecord(OVERLAPPED* record) {
  if (!record || !record->hEvent) {
    Fail(EINVAL);
    return nullptr;
  }
  auto event = LookUp<TEventObject>(record->hEvent);
  if (!event) return nullptr;
  // The event and record are prepared before Submit, which may complete the transfer on this
  // thread; resetting later would erase that signal.
  event->Reset();
  record->Internal = static_cast<ULONG_PTR>(ERROR_IO_PENDING);
  record->InternalHigh = 0;
  return event;
}

}  // namespace

// Reports ERROR_IO_PENDING even when Submit has already completed the read, so callers learn the
// result from the event and record. The buffer and record must stay valid until then.
BOOL TSerialDevice::StartRead(BYTE* buffer, DWORD length, OVERLAPPED* record) {
  TTransferJob job;
  job.event = PrepareRecord(record);
  if (!job.event) return FALSE;
  job.record = record;
  job.read_buffer = buffer;
  job.length = length;
  job.timeouts = Timeouts();
  reader_.Submit(std::move(job));
  return Fail(ERROR_IO_PENDING);
}

BOOL TSerialDevice::StartWrite(const BYTE* buffer, DWORD length, OVERLAPPED* record) {
  TTransferJob job;
  job.event = PrepareRecord(record);
  if (!job.event) return FALSE;
  job.record = record;
  // Copied, so the caller may reuse its buffer on return; the record must still outlive the
  // transfer.
  job.write_bytes.assign(buffer, buffer + length);
  job.length = length;
  job.timeouts = Timeouts();
  writer_.Submit(std::move(job));
  return Fail(ERROR_IO_PENDING);
}

// Unknown flags are refused before anything is done. Aborts come before the flushes and return
// only when the affected transfers have completed, so none of those is still moving bytes while
// the queues are cleared.
BOOL TSerialDevice::Purge(DWORD flags) {
  if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) return Fail(EINVAL);
  if (flags & PURGE_RXABORT) reader_.Abort();
  if (flags & PURGE_TXABORT) writer_.Abort();
  if ((flags & PURGE_RXCLEAR) && tcflush(fd_, TCIFLUSH) != 0) return Fail(errno);
  if ((flags & PURGE_TXCLEAR) && tcflush(fd_, TCOFLUSH) != 0) return Fail(errno);
  if (flags & PURGE_RXCLEAR) {
    std::lock_guard lock(mutex_);
    rx_seen_ = 0;
  }
  return TRUE;
}
