// The line-event wait. Linux reports no edges for most of these events, so
// the wait compares what it sees with what it saw: more bytes waiting than
// already reported (EV_RXCHAR), the output queue emptied after a write
// (EV_TXEMPTY), a modem line changed, a driver error counter grew. It blocks
// in poll() on the device and on its own wake-up descriptor; only while a
// change can come without the descriptor becoming readable (bytes already
// reported still waiting, modem lines or counters watched, output queued)
// does it look again every few milliseconds.

#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/serial/serial_device.h"

namespace {

constexpr int kLookAgainMs = 20;
constexpr DWORD kModemEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING;
constexpr DWORD kCounterEvents = EV_BREAK | EV_ERR;
constexpr DWORD kInputEvents = EV_RXCHAR | EV_RX80FULL;

TLineCounters ReadCounters(int fd) {
  serial_icounter_struct counts{};
  // Devices without counters (a pseudo-terminal) report no errors.
  if (ioctl(fd, TIOCGICOUNT, &counts) != 0) return {};
  return {counts.brk, counts.frame, counts.overrun, counts.parity, counts.buf_overrun};
}

DWORD ErrorFlags(const TLineCounters& before, const TLineCounters& now) {
  DWORD flags = 0;
  if (now.breaks > before.breaks) flags |= CE_BREAK;
  if (now.frames > before.frames) flags |= CE_FRAME;
  if (now.overruns > before.overruns) flags |= CE_OVERRUN;
  if (now.parities > before.parities) flags |= CE_RXPARITY;
  if (now.buffer_overruns > before.buffer_overruns) flags |= CE_RXOVER;
  return flags;
}

DWORD ModemChanges(int before, int now) {
  const int changed = before ^ now;
  DWORD events = 0;
  if (changed & TIOCM_CTS) events |= EV_CTS;
  if (changed & TIOCM_DSR) events |= EV_DSR;
  if (changed & TIOCM_CAR) events |= EV_RLSD;
  if ((changed & TIOCM_RNG) && (now & TIOCM_RNG)) events |= EV_RING;
  return events;
}

}  // namespace

void TSerialDevice::SetMask(DWORD mask) {
  std::lock_guard lock(mutex_);
  mask_ = mask;
  ++mask_generation_;
  wake_.Ring();
}

DWORD TSerialDevice::Mask() {
  std::lock_guard lock(mutex_);
  return mask_;
}

int TSerialDevice::DetectEvents(DWORD mask, DWORD& found) {
  found = 0;
  if (mask & kInputEvents) {
    int waiting = 0;
    if (ioctl(fd_, FIONREAD, &waiting) != 0) return errno;
    const auto now = static_cast<DWORD>(waiting);
    const DWORD threshold = input_queue_ / 10 * 8;
    if (now > rx_seen_) found |= EV_RXCHAR;
    if (threshold > 0 && now >= threshold && rx_seen_ < threshold) found |= EV_RX80FULL;
    rx_seen_ = now;
  }
  if (tx_busy_) {
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0) return errno;
    if (queued == 0) {
      found |= EV_TXEMPTY;
      tx_busy_ = false;
    }
  }
  if ((mask & kModemEvents) && has_modem_lines_) {
    int lines = 0;
    if (ioctl(fd_, TIOCMGET, &lines) != 0) return errno;
    found |= ModemChanges(modem_lines_, lines);
    modem_lines_ = lines;
  }
  if (mask & kCounterEvents) {
    const TLineCounters now = ReadCounters(fd_);
    const DWORD errors = ErrorFlags(wait_counters_, now);
    if (errors & CE_BREAK) found |= EV_BREAK;
    if (errors & ~CE_BREAK) found |= EV_ERR;
    wait_counters_ = now;
  }
  found &= mask;
  return 0;
}

// Bytes already reported do not make the device readable again, so growth
// behind them needs a look now and then.
bool TSerialDevice::NeedsPolling(DWORD mask) const {
  return ((mask & kInputEvents) && rx_seen_ > 0) || tx_busy_ ||
         (mask & (kModemEvents | kCounterEvents));
}

BOOL TSerialDevice::WaitEvent(DWORD* events) {
  std::unique_lock lock(mutex_);
  if (closed_) return Fail(EBADF);
  if (waiting_ || mask_ == 0) return Fail(EINVAL);
  waiting_ = true;
  const uint64_t generation = mask_generation_;
  int error = 0;
  DWORD found = 0;
  for (;;) {
    if (closed_) {
      error = EBADF;
      break;
    }
    if (generation != mask_generation_) break;  // a new mask: an empty event set
    error = DetectEvents(mask_, found);
    if (error || found) break;
    const bool watch_input = (mask_ & kInputEvents) && rx_seen_ == 0;
    pollfd fds[] = {{fd_, static_cast<short>(watch_input ? POLLIN : 0), 0}, {wake_.Descriptor(), POLLIN, 0}};
    const int timeout = NeedsPolling(mask_) ? kLookAgainMs : -1;
    lock.unlock();
    const int ready = poll(fds, 2, timeout);
    if (ready > 0 && fds[1].revents) wake_.Drain();
    lock.lock();
    if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      error = EIO;  // the device went away (adapter unplugged, other end closed)
      break;
    }
  }
  waiting_ = false;
  wait_ended_.notify_all();
  if (error) return Fail(error);
  *events = found;
  return TRUE;
}

BOOL TSerialDevice::ClearErrors(DWORD* errors, COMSTAT* status) {
  std::lock_guard lock(mutex_);
  if (status) {
    int in = 0, out = 0;
    if (ioctl(fd_, FIONREAD, &in) != 0 || ioctl(fd_, TIOCOUTQ, &out) != 0) return Fail(errno);
    *status = COMSTAT{};
    status->cbInQue = static_cast<DWORD>(in);
    status->cbOutQue = static_cast<DWORD>(out);
  }
  const TLineCounters now = ReadCounters(fd_);
  if (errors) *errors = ErrorFlags(error_counters_, now);
  error_counters_ = now;
  return TRUE;
}
