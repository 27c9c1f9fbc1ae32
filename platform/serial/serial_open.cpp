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
#include <optional>
#include <system_error>

#include "platform/serial/serial_device.h"
#include "platform/serial/serial_diagnosis.h"
#include "platform/serial/serial_termios.h"
#include "platform/serial/uucp_lock.h"
#include "platform/system/diagnostics.h"
#include "platform/system/letter_case.h"
#include "platform/system/system_log.h"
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
  TUucpLock lock;
  int error = PrepareDevice(fd, settings);
  if (!error) {
    lock = AcquireUucpLock(fd);
    error = lock.error;
  }
  if (error) {
    close(fd);
    return OpenFailed(name, path, error, failure);
  }
  // The run goes on, so the cause is for whoever looks after the machine.
  if (!lock.passed_over.empty()) WriteSystemLog(TLogLevel::llWarning, lock.passed_over);
  int lines = 0;
  const bool has_modem_lines = ioctl(fd, TIOCMGET, &lines) == 0;
  try {
    return RegisterHandle(std::make_shared<TSerialDevice>(fd, lock.file, TermiosToDcb(settings),
                                                          has_modem_lines, IsPseudoTerminal(fd)));
  } catch (const std::system_error& e) {
    close(fd);
    if (!lock.file.empty()) unlink(lock.file.c_str());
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
