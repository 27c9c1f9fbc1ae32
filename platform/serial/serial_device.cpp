#include "platform/serial/serial_device.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

TSerialDevice::TSerialDevice(int fd, std::string lock_file, DCB dcb, bool has_modem_lines,
                             bool pseudo_terminal)
    : fd_(fd),
      lock_file_(std::move(lock_file)),
      has_modem_lines_(has_modem_lines),
      pseudo_terminal_(pseudo_terminal),
      dcb_(dcb),
      reader_([this](TTransferJob& job, bool may_wait) { return RunRead(job, may_wait); }),
      writer_([this](TTransferJob& job, bool may_wait) { return RunWrite(job, may_wait); }) {
  if (has_modem_lines_) ioctl(fd_, TIOCMGET, &modem_lines_);
}

void TSerialDevice::Close() {
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    wake_.Ring();
    wait_ended_.wait(lock, [this] { return !waiting_; });
  }
  reader_.Abort();
  writer_.Abort();
  // Output still queued would make close() wait for it to drain; results are
  // not examined because a device that went away cannot be flushed either.
  tcflush(fd_, TCIOFLUSH);
  // A pseudo-terminal keeps its exclusive flag after the close while its
  // other end stays open, which would refuse the next program that is not
  // root; a real port clears it at its last close anyway.
  ioctl(fd_, TIOCNXCL);
  close(fd_);
  if (!lock_file_.empty()) unlink(lock_file_.c_str());
}

DCB TSerialDevice::Dcb() {
  std::lock_guard lock(mutex_);
  return dcb_;
}

void TSerialDevice::SetDcb(const DCB& dcb) {
  std::lock_guard lock(mutex_);
  dcb_ = dcb;
}

COMMTIMEOUTS TSerialDevice::Timeouts() {
  std::lock_guard lock(mutex_);
  return timeouts_;
}

void TSerialDevice::SetTimeouts(const COMMTIMEOUTS& timeouts) {
  std::lock_guard lock(mutex_);
  timeouts_ = timeouts;
}

void TSerialDevice::SetInputQueueSize(DWORD size) {
  std::lock_guard lock(mutex_);
  input_queue_ = size;
}
