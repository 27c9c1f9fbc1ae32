#include "tools/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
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

void MakeSlaveRaw(const std::string& path) {
  const int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) Fail(path);
  termios settings{};
  const bool done = ::tcgetattr(slave, &settings) == 0 &&
                    (::cfmakeraw(&settings), ::tcsetattr(slave, TCSANOW, &settings) == 0);
  const int saved_errno = errno;
  ::close(slave);
  errno = saved_errno;
  if (!done) Fail(path);
}

}  // namespace

PseudoTerminal::PseudoTerminal() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) Fail("posix_openpt");
  const char* name = nullptr;
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || (name = ::ptsname(master_)) == nullptr) {
    const int saved_errno = errno;
    ::close(master_);
    errno = saved_errno;
    Fail("pseudo-terminal");
  }
  slave_path_ = name;
  const int flags = ::fcntl(master_, F_GETFL);
  if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) Fail("fcntl");
  // The slave's first close leaves the master hung up, so from here on Probe tells
  // a closed slave from an open one.
  MakeSlaveRaw(slave_path_);
}

PseudoTerminal::~PseudoTerminal() { Vanish(); }

LineState PseudoTerminal::Probe() const {
  pollfd entry{master_, POLLIN, 0};
  if (::poll(&entry, 1, 0) <= 0) return LineState::Open;
  if (!(entry.revents & POLLHUP)) return LineState::Open;
  return (entry.revents & POLLIN) ? LineState::ClosedWithData : LineState::Closed;
}

bool PseudoTerminal::Read(std::string& bytes) {
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(master_, buffer, sizeof buffer);
    if (count > 0) {
      bytes.append(buffer, static_cast<size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) return true;
    return false;  // EIO (or end of file): the slave side is closed and drained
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
  if (master_ < 0) return;
  ::close(master_);
  master_ = -1;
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
