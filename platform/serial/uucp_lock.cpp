#include "platform/serial/uucp_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/system/diagnostics.h"
#include "platform/system/file_descriptor.h"
#include "platform/system/processes.h"

namespace {

// "%10d\n" and a little room for a line of another program's.
constexpr size_t kLockTextLimit = 64;

std::mutex folders_mutex;
std::vector<std::string> test_folders;

std::vector<std::string> LockFolders() {
  const std::lock_guard lock(folders_mutex);
  if (!test_folders.empty()) return test_folders;
  return {"/run/lock", "/var/lock"};
}

std::string LockFolder() {
  for (const std::string& folder : LockFolders()) {
    if (access(folder.c_str(), W_OK) == 0) return folder;
  }
  return "";
}

// The process id that begins `text`, blanks before it and after it allowed;
// 0 when the first word is anything but digits.
long ProcessId(const std::string& text) {
  size_t at = text.find_first_not_of(' ');
  if (at == std::string::npos) return 0;
  long pid = 0;
  size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
    if (pid > (LONG_MAX - 9) / 10) return 0;
    pid = pid * 10 + (text[at] - '0');
  }
  if (digits == 0) return 0;
  if (at < text.size() && text[at] != ' ' && text[at] != '\n' && text[at] != '\t') return 0;
  return pid;
}

// The device `path` names, its links resolved.
std::string ResolvedDevice(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : path;
}

// The lock of our own process, in the HDB form; false when it cannot be made
// whole (it is then removed again). Sets errno.
bool WriteOwnLock(int fd) {
  char line[16];
  const int length = std::snprintf(line, sizeof(line), "%10d\n", static_cast<int>(getpid()));
  if (write(fd, line, static_cast<size_t>(length)) == length) return true;
  errno = EIO;
  return false;
}

// Why the stale lock `file` of `holder` was left where it is, for the system
// log: in English, as it is whatever the caller's language.
std::string PassedOver(const std::string& file, const TLockHolder& holder, int error) {
  const auto reason = [](int code) { return SystemReasonInBoth(code).English; };
  const std::string what =
      holder.pid > 0      ? "names process " + std::to_string(holder.pid) +
                           (ProcessRunning(holder.pid) ? ", which does not have the device open"
                                                       : ", which is gone")
      : holder.read_error ? "cannot be read (" + reason(holder.read_error) + ")"
                          : "holds no process id";
  return "the lock file " + EscapeForDiagnostic(file) + " " + what + ", and may not be removed (" +
         reason(error) + "): passed over; the device is open exclusively all the same";
}

// Whether the process a lock names still holds the device open on `fd`. A
// lock is made only once its device is open, so a live process without the
// device is another one that took a dead holder's id (ids come round again)
// or a holder that has closed it. Where its descriptors cannot be read, a
// live process counts as the holder.
bool HeldByItsProcess(const TLockHolder& holder, int fd) {
  if (!ProcessRunning(holder.pid)) return false;
  struct stat device {};
  if (fstat(fd, &device) != 0 || !S_ISCHR(device.st_mode)) return true;
  return ProcessHoldsDevice(holder.pid, device.st_rdev).value_or(true);
}

}  // namespace

TLockHolder ReadUucpLock(const std::string& file) {
  TFileDescriptor fd(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return {};
    // A link (ELOOP) is no lock any program makes; other errors hide the holder.
    return {true, 0, errno == ELOOP ? 0 : errno};
  }
  struct stat status {};
  if (fstat(fd.Get(), &status) != 0) return {true, 0, errno};
  if (!S_ISREG(status.st_mode)) return {true, 0, 0};
  char text[kLockTextLimit];
  ssize_t got;
  do {
    got = read(fd.Get(), text, sizeof(text));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return {true, 0, errno};
  return {true, ProcessId(std::string(text, static_cast<size_t>(got))), 0};
}

std::string UucpLockFile(const std::string& path) {
  const std::string folder = LockFolder();
  if (folder.empty()) return "";
  const std::string device = ResolvedDevice(path);
  return folder + "/LCK.." + device.substr(device.rfind('/') + 1);
}

TUucpLock AcquireUucpLock(int fd) {
  // The device that was opened, whatever became of the links since.
  const std::string file = UucpLockFile("/proc/self/fd/" + std::to_string(fd));
  if (file.empty()) return {};
  // Twice: a stale lock removed, or removed by its holder meanwhile, is made again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    TFileDescriptor lock(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (lock.Get() >= 0) {
      if (WriteOwnLock(lock.Get())) return {0, file, ""};
      const int error = errno;
      unlink(file.c_str());
      return {error, "", ""};
    }
    if (errno != EEXIST) return {errno, "", ""};
    const TLockHolder holder = ReadUucpLock(file);
    if (!holder.exists) continue;
    if (HeldByItsProcess(holder, fd)) return {EBUSY, "", ""};
    if (unlink(file.c_str()) == 0 || errno == ENOENT) continue;
    return {0, "", PassedOver(file, holder, errno)};
  }
  return {EBUSY, "", ""};
}

void SetUucpLockFolders(std::vector<std::string> folders) {
  const std::lock_guard lock(folders_mutex);
  test_folders = std::move(folders);
}
