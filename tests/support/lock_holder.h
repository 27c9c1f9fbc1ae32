#pragma once
// Another holder of a file's flock lock, as another program would be: a
// descriptor of its own, so even a test in the same process waits for it.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace support {

class TLockHolder {
 public:
  /// Takes the lock on `path`, creating the file; Held() tells whether it did.
  explicit TLockHolder(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    held_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~TLockHolder() { Release(); }
  TLockHolder(const TLockHolder&) = delete;
  TLockHolder& operator=(const TLockHolder&) = delete;

  bool Held() const { return held_; }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    held_ = false;
  }

 private:
  int fd_;
  bool held_ = false;
};

}  // namespace support
