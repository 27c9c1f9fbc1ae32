#pragma once
// A child process that holds a device open until it is destroyed, as a
// program that locked the device would.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace support {

class TDeviceHolder {
 public:
  explicit TDeviceHolder(const std::string& device) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      const char opened = fd >= 0 ? 'y' : 'n';
      if (write(ready[1], &opened, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char opened = 'n';
    if (pid_ > 0 && read(ready[0], &opened, 1) != 1) opened = 'n';
    close(ready[0]);
    opened_ = opened == 'y';
  }
  ~TDeviceHolder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  TDeviceHolder(const TDeviceHolder&) = delete;
  TDeviceHolder& operator=(const TDeviceHolder&) = delete;

  long Pid() const { return opened_ ? pid_ : -1; }

 private:
  pid_t pid_ = -1;
  bool opened_ = false;
};

}  // namespace support
