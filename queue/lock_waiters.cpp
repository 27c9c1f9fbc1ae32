#include "queue/lock_waiters.h"

#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>

namespace queue {

TLockWaiters::TShared::~TShared() {
  if (EventFd >= 0) ::close(EventFd);
}

TLockWaiters::TLockWaiters() : shared_(std::make_shared<TShared>()) {
  shared_->EventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

int TLockWaiters::Fd() const { return shared_->EventFd; }

void TLockWaiters::Wait(const std::string& name, int lock_fd) {
  std::thread([shared = shared_, name, lock_fd] {
    while (::flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    {
      const std::lock_guard<std::mutex> lock(shared->Mutex);
      shared->Held.push_back({name, lock_fd});
    }
    const uint64_t one = 1;
    // The counter cannot overflow at one a claim: the write only fails then.
    if (::write(shared->EventFd, &one, sizeof one) != sizeof one) return;
  }).detach();
}

std::vector<TLockWaiters::THeld> TLockWaiters::Take() {
  uint64_t count = 0;
  // Nothing to read is no error: the claims are in the list either way.
  if (::read(shared_->EventFd, &count, sizeof count) < 0 && errno != EAGAIN) return {};
  const std::lock_guard<std::mutex> lock(shared_->Mutex);
  return std::exchange(shared_->Held, {});
}

}  // namespace queue
