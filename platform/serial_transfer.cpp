// Overlapped transfers: each direction has a worker thread that runs its
// transfers in order, with the time-outs of the COMMTIMEOUTS record, and
// completes each by filling the transfer record and signalling its event.

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

#include "platform/serial_device.h"

namespace {

using TClock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, never negative.
int Remaining(TClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// The total limit of a transfer: multiplier times length plus constant.
std::optional<TClock::time_point> TotalDeadline(DWORD multiplier, DWORD constant, DWORD length) {
  const uint64_t total = uint64_t{multiplier} * length + constant;
  if (total == 0) return std::nullopt;
  return TClock::now() + std::chrono::milliseconds(total);
}

int Earliest(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

bool Retry(int error) { return error == EAGAIN || error == EINTR; }

}  // namespace

TTransferWorker::TTransferWorker(TBody body)
    : body_(std::move(body)), cancel_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (cancel_fd_ < 0) throw std::system_error(errno, std::generic_category());
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (...) {
    close(cancel_fd_);
    throw;
  }
}

TTransferWorker::~TTransferWorker() {
  Abort();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  thread_.join();
  close(cancel_fd_);
}

void TTransferWorker::Submit(TTransferJob job) {
  std::lock_guard lock(mutex_);
  job.generation = aborts_;
  queue_.push_back(std::move(job));
  changed_.notify_all();
}

void TTransferWorker::Abort() {
  std::unique_lock lock(mutex_);
  const uint64_t generation = ++aborts_;
  const uint64_t one = 1;
  // A full counter is already readable, which is all the worker needs.
  [[maybe_unused]] ssize_t written = write(cancel_fd_, &one, sizeof(one));
  changed_.wait(lock, [&] { return !Outstanding(generation); });
}

void TTransferWorker::DrainCancel() const {
  uint64_t count = 0;
  // Non-blocking: an empty counter just fails.
  [[maybe_unused]] ssize_t got = read(cancel_fd_, &count, sizeof(count));
}

bool TTransferWorker::Outstanding(uint64_t generation) const {
  if (running_ && running_->generation < generation) return true;
  return std::any_of(queue_.begin(), queue_.end(),
                     [&](const TTransferJob& job) { return job.generation < generation; });
}

void TTransferWorker::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    TTransferJob job = std::move(queue_.front());
    queue_.pop_front();
    running_ = &job;
    lock.unlock();
    const TTransferResult result = Aborted(job) ? TTransferResult{ECANCELED, 0} : body_(job);
    job.record->InternalHigh = result.transferred;
    job.record->Internal = static_cast<ULONG_PTR>(result.status);
    job.event->Set();
    lock.lock();
    running_ = nullptr;
    changed_.notify_all();
  }
}

int TSerialDevice::PollTransfer(short events, const TTransferWorker& worker, int timeout_ms) {
  pollfd fds[] = {{fd_, events, 0}, {worker.CancelFd(), POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) < 0) return 0;  // interrupted: the caller looks again
  if (fds[1].revents) {
    worker.DrainCancel();
    return -1;
  }
  return fds[0].revents;
}

TTransferResult TSerialDevice::RunRead(TTransferJob& job) {
  const COMMTIMEOUTS& limits = job.timeouts;
  const bool at_once = limits.ReadIntervalTimeout == MAXDWORD &&
                       limits.ReadTotalTimeoutMultiplier == 0 &&
                       limits.ReadTotalTimeoutConstant == 0;
  const auto total =
      TotalDeadline(limits.ReadTotalTimeoutMultiplier, limits.ReadTotalTimeoutConstant, job.length);
  DWORD got = 0;
  TClock::time_point last_byte{};
  bool hung_up = false;
  while (got < job.length) {
    if (reader_.Aborted(job)) return {ECANCELED, got};
    const ssize_t n = read(fd_, job.read_buffer + got, job.length - got);
    if (n > 0) {
      got += static_cast<DWORD>(n);
      last_byte = TClock::now();
      std::lock_guard lock(mutex_);
      rx_seen_ -= std::min<DWORD>(rx_seen_, static_cast<DWORD>(n));
      continue;
    }
    if (n < 0 && !Retry(errno)) return {errno, got};
    if (hung_up) return {EIO, got};
    if (at_once) break;
    int wait = total ? Remaining(*total) : -1;
    if (got > 0 && limits.ReadIntervalTimeout != 0) {
      wait = Earliest(wait,
                      Remaining(last_byte + std::chrono::milliseconds(limits.ReadIntervalTimeout)));
    }
    if (wait == 0) break;  // cut short by a time-out: fewer bytes than asked
    const int revents = PollTransfer(POLLIN, reader_, wait);
    hung_up = revents > 0 && (revents & (POLLHUP | POLLERR | POLLNVAL));
  }
  return {0, got};
}

TTransferResult TSerialDevice::RunWrite(TTransferJob& job) {
  const auto total = TotalDeadline(job.timeouts.WriteTotalTimeoutMultiplier,
                                   job.timeouts.WriteTotalTimeoutConstant, job.length);
  DWORD done = 0;
  while (done < job.length) {
    if (writer_.Aborted(job)) return {ECANCELED, done};
    const ssize_t n = write(fd_, job.write_bytes.data() + done, job.length - done);
    if (n > 0) {
      done += static_cast<DWORD>(n);
      std::lock_guard lock(mutex_);
      tx_busy_ = true;
      continue;
    }
    if (n < 0 && !Retry(errno)) return {errno, done};
    const int wait = total ? Remaining(*total) : -1;
    if (wait == 0) break;
    const int revents = PollTransfer(POLLOUT, writer_, wait);
    if (revents > 0 && (revents & (POLLHUP | POLLERR | POLLNVAL))) return {EIO, done};
  }
  Poke();  // the event wait may now see the output queue empty
  return {0, done};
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
  event->Reset();
  record->Internal = static_cast<ULONG_PTR>(ERROR_IO_PENDING);
  record->InternalHigh = 0;
  return event;
}

}  // namespace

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
  job.write_bytes.assign(buffer, buffer + length);
  job.length = length;
  job.timeouts = Timeouts();
  writer_.Submit(std::move(job));
  return Fail(ERROR_IO_PENDING);
}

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
