#include "platform/fileutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace {

// Less the umask, as the C library creates files.
constexpr mode_t kFileMode = 0666;

bool NamesSomethingElse(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

// A descriptor open for writing on the regular file `path` names, or -1.
// Anything else is refused before it is opened, since opening a device can
// act on it (a serial line raises DTR), and again once open, in case the name
// was changed in between; O_NONBLOCK keeps that open from waiting for the
// reader of a FIFO.
int OpenRegularFile(const std::string& path, int flags) {
  if (NamesSomethingElse(path)) return -1;
  const int fd =
      open(path.c_str(), flags | O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kFileMode);
  if (fd < 0) return -1;
  struct stat status {};
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) return fd;
  close(fd);
  return -1;
}

bool WriteAndClose(int fd, std::string_view text) {
  if (fd < 0) return false;
  const bool written = WriteAll(fd, text);
  const bool closed = close(fd) == 0;
  return written && closed;
}

}  // namespace

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

bool RewriteFile(const std::string& path, std::string_view text) {
  return WriteAndClose(OpenRegularFile(path, O_TRUNC), text);
}

bool AppendFile(const std::string& path, std::string_view text) {
  // One open that creates and appends, and one write: runs that end at the
  // same moment neither empty nor split each other's lines.
  return WriteAndClose(OpenRegularFile(path, O_APPEND), text);
}

bool DeleteFile(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  std::error_code error;
  const std::filesystem::path target = std::filesystem::canonical(path, error);
  // unlink never removes a folder, even one put in the file's place meanwhile.
  return !error && unlink(target.c_str()) == 0;
}
