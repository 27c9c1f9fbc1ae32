// Opening a serial device: the name, exclusive access (TIOCEXCL, flock and
// the UUCP lock file that terminal and dialling programs follow), raw mode
// with HUPCL, so that DTR drops whenever the device is closed, also when the
// process dies.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "platform/serial/serial_device.h"
#include "platform/serial/serial_diagnosis.h"
#include "platform/serial/serial_termios.h"
#include "platform/system/diagnostics.h"
#include "platform/system/letter_case.h"
#include "platform/system/processes.h"
#include "platform/system/text.h"

namespace {

// The device numbers of pseudo-terminal device ends (UNIX98_PTY_SLAVE_MAJOR).
constexpr unsigned kFirstPtyMajor = 136;

// COMn (any case) is /dev/ttyS(n-1); a path is the system's name for it.
std::optional<std::string> DevicePath(const std::string& name) {
  if (!name.empty() && name[0] == '/') return PathToSystem(name);
  if (name.size() < 4 || name.size() > 7) return std::nullopt;
  if (UpperCase(name.substr(0, 3)) != "COM") return std::nullopt;
  unsigned number = 0;
  for (size_t i = 3; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
    number = number * 10 + static_cast<unsigned>(name[i] - '0');
  }
  if (number == 0) return std::nullopt;
  return "/dev/ttyS" + std::to_string(number - 1);
}

std::string LockDirectory() {
  for (const char* directory : {"/run/lock", "/var/lock"}) {
    if (access(directory, W_OK) == 0) return directory;
  }
  return "";
}

// True when `file` names a process that is still running. Anyone may put a
// file in the lock folder: O_NONBLOCK keeps the open of a FIFO from waiting
// for a writer, and one that holds no process id is stale.
bool HeldByLiveProcess(const std::string& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  char text[32] = {};
  const ssize_t got = read(fd, text, sizeof(text) - 1);
  close(fd);
  const long pid = got > 0 ? std::strtol(text, nullptr, 10) : 0;
  return ProcessRunning(pid);  // unreadable contents (no id) name nobody
}

// The device `path` names, its links resolved: programs that lock
// /dev/ttyUSB0 must see it locked when it was opened as /dev/serial/by-id/...
std::string ResolvedDevice(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : path;
}

// LCK..<base name of the device, links resolved> in the lock folder; "" where
// no lock folder is writable.
std::string UucpLockFile(const std::string& path) {
  const std::string directory = LockDirectory();
  if (directory.empty()) return "";
  const std::string device = ResolvedDevice(path);
  return directory + "/LCK.." + device.substr(device.rfind('/') + 1);
}

// Creates the UUCP lock of the device open on `fd`, holding our process id in
// the HDB format, taking over a stale one, and sets `lock_file` to its path
// ("" where no lock folder is writable). Returns 0 or an errno value.
int AcquireUucpLock(int fd, std::string& lock_file) {
  lock_file.clear();
  // The device that was opened, whatever became of the links since.
  const std::string file = UucpLockFile("/proc/self/fd/" + std::to_string(fd));
  if (file.empty()) return 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int lock = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (lock >= 0) {
      char line[16];
      const int length = std::snprintf(line, sizeof(line), "%10d\n", static_cast<int>(getpid()));
      const bool written = write(lock, line, static_cast<size_t>(length)) == length;
      close(lock);
      if (!written) {
        unlink(file.c_str());
        return EIO;
      }
      lock_file = file;
      return 0;
    }
    if (errno != EEXIST) return errno;
    if (HeldByLiveProcess(file)) return EBUSY;
    unlink(file.c_str());
  }
  return EBUSY;
}

bool IsPseudoTerminal(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  const unsigned number = major(info.st_rdev);
  return number >= kFirstPtyMajor && number < kFirstPtyMajor + 8;
}

// Exclusive use, raw mode, HUPCL. Returns an errno value.
int PrepareDevice(int fd, termios& settings) {
  if (!isatty(fd)) return ENOTTY;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? EBUSY : errno;
  if (ioctl(fd, TIOCEXCL) != 0) return errno;
  if (tcgetattr(fd, &settings) != 0) return errno;
  cfmakeraw(&settings);
  settings.c_cflag |= CREAD | CLOCAL | HUPCL;
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &settings) != 0) return errno;
  return 0;
}

// Sets `failure` to why the port `name` could not be opened, when asked,
// sets the last error and gives the failed handle.
HANDLE OpenFailed(const char* name, const std::optional<std::string>& path, int error,
                  TDiagnostic* failure) {
  if (failure) {
    const std::string lock_file = path ? UucpLockFile(*path) : "";
    *failure = InBothLanguages([&] { return OpenFailureCause(name, path, error, lock_file); });
  }
  Fail(error);
  return INVALID_HANDLE_VALUE;
}

HANDLE OpenDevice(const char* name, DWORD creation_disposition, TDiagnostic* failure) {
  // Devices are always opened for reading and writing, exclusively and overlapped.
  if (!name || creation_disposition != OPEN_EXISTING) {
    Fail(EINVAL);
    return INVALID_HANDLE_VALUE;
  }
  const std::optional<std::string> path = DevicePath(name);
  if (!path) return OpenFailed(name, path, ENOENT, failure);
  const int fd = open(path->c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return OpenFailed(name, path, errno, failure);
  termios settings{};
  std::string lock_file;
  int error = PrepareDevice(fd, settings);
  if (!error) error = AcquireUucpLock(fd, lock_file);
  if (error) {
    close(fd);
    return OpenFailed(name, path, error, failure);
  }
  int lines = 0;
  const bool has_modem_lines = ioctl(fd, TIOCMGET, &lines) == 0;
  try {
    return RegisterHandle(std::make_shared<TSerialDevice>(fd, lock_file, TermiosToDcb(settings),
                                                          has_modem_lines, IsPseudoTerminal(fd)));
  } catch (const std::system_error& e) {
    close(fd);
    if (!lock_file.empty()) unlink(lock_file.c_str());
    return OpenFailed(name, path, e.code().value(), failure);
  }
}

}  // namespace

HANDLE CreateFileA(const char* name, DWORD /*access*/, DWORD /*share_mode*/, void* /*security*/,
                   DWORD creation_disposition, DWORD /*flags*/, HANDLE /*template_file*/) {
  return OpenDevice(name, creation_disposition, nullptr);
}

HANDLE CreateFileA(const char* name, DWORD /*access*/, DWORD /*share_mode*/, void* /*security*/,
                   DWORD creation_disposition, DWORD /*flags*/, HANDLE /*template_file*/,
                   TDiagnostic& failure) {
  failure = {};
  return OpenDevice(name, creation_disposition, &failure);
}
