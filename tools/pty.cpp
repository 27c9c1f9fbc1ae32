#include "tools/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vmodem {

namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void MakeRaw(int fd, const std::string& path) {
  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) Fail(path);
  ::cfmakeraw(&settings);
  if (::tcsetattr(fd, TCSANOW, &settings) != 0) Fail(path);
}

}  // namespace

PseudoTerminal::PseudoTerminal() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) Fail("posix_openpt");
  const char* name = nullptr;
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || (name = ::ptsname(master_)) == nullptr) {
    const int saved_errno = errno;
    Vanish();
    errno = saved_errno;
    Fail("pseudo-terminal");
  }
  slave_path_ = name;
  try {
    const int flags = ::fcntl(master_, F_GETFL);
    if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) Fail("fcntl");
    slave_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0) Fail(slave_path_);
    MakeRaw(slave_, slave_path_);
    // Watched after the modem's own open, which is not a caller's.
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0) Fail("inotify");
    if (::inotify_add_watch(watch_, slave_path_.c_str(), IN_OPEN | IN_CLOSE) < 0) Fail(slave_path_);
  } catch (...) {
    Vanish();
    throw;
  }
}

PseudoTerminal::~PseudoTerminal() { Vanish(); }

std::vector<LineChange> PseudoTerminal::TakeChanges() {
  std::vector<LineChange> changes;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(watch_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) return changes;
    if (count <= 0) Fail("inotify");
    for (ssize_t at = 0; at < count;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        errno = EOVERFLOW;
        Fail("the opens of " + slave_path_);
      }
      if (event->mask & IN_OPEN && openers_++ == 0) changes.push_back(LineChange::Taken);
      if (event->mask & IN_CLOSE && openers_ > 0 && --openers_ == 0) changes.push_back(LineChange::Released);
    }
  }
}

void PseudoTerminal::Release() {
  // Best effort on a device the modem holds: neither can fail but on a
  // descriptor that is gone, and then there is no line left to release.
  ::tcflush(slave_, TCIFLUSH);
  if (!Taken()) ::ioctl(slave_, TIOCNXCL);
}

void PseudoTerminal::Read(std::string& bytes) {
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(master_, buffer, sizeof buffer);
    if (count > 0) {
      bytes.append(buffer, static_cast<size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    return;  // EAGAIN: nothing more now; the modem's own slave keeps EIO away
  }
}

size_t PseudoTerminal::Write(std::string_view bytes) {
  for (;;) {
    const ssize_t count = ::write(master_, bytes.data(), bytes.size());
    if (count >= 0) return static_cast<size_t>(count);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return bytes.size();
  }
}

void PseudoTerminal::Vanish() {
  for (int* fd : {&watch_, &slave_, &master_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}


SymbolicLink::SymbolicLink(const std::string& path, const std::string& target)
    : path_(path), target_(target) {
  if (path_.empty()) return;
  struct stat status {};
  if (::lstat(path_.c_str(), &status) == 0) {
    if (!S_ISLNK(status.st_mode)) {
      errno = EEXIST;
      Fail(path_);
    }
    if (::unlink(path_.c_str()) != 0) Fail(path_);
  }
  if (::symlink(target_.c_str(), path_.c_str()) != 0) Fail(path_);
}

SymbolicLink::~SymbolicLink() { Remove(); }

void SymbolicLink::Remove() {
  if (path_.empty()) return;
  char buffer[4096];
  const ssize_t length = ::readlink(path_.c_str(), buffer, sizeof buffer);
  if (length >= 0 && std::string(buffer, static_cast<size_t>(length)) == target_) {
    ::unlink(path_.c_str());
  }
  path_.clear();
}

}  // namespace vmodem
