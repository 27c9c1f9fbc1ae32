#include "platform/system/doorbell.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace {

int NewEventFd() {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  return fd;
}

}  // namespace

TDoorbell::TDoorbell() : fd_(NewEventFd()) {}

TDoorbell::~TDoorbell() { close(fd_); }

void TDoorbell::Ring() const {
  const uint64_t one = 1;
  // The only failure of a non-blocking write is a full counter, which is
  // already readable: nothing is lost.
  [[maybe_unused]] ssize_t written = write(fd_, &one, sizeof(one));
}

void TDoorbell::Drain() const { DrainCounter(fd_); }

void DrainCounter(int fd) {
  uint64_t count = 0;
  // Non-blocking: an empty counter just fails.
  [[maybe_unused]] ssize_t got = read(fd, &count, sizeof(count));
}
