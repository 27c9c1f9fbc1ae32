#include "platform/serial/serial_diagnosis.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/serial/uucp_lock.h"
#include "platform/system/diagnostics.h"
#include "platform/system/processes.h"

namespace {

constexpr size_t kDevicesListed = 12;
// The system's list of locks holds a line for every lock of every process:
// some 60 bytes each, many kilobytes on a busy machine.
constexpr size_t kLockListLimit = 4 * 1024 * 1024;

// The head of the file, up to `limit` bytes; "" when it cannot be read.
// O_NONBLOCK keeps the open of a FIFO (anyone may put one in the lock
// folder) from waiting for a writer, and a read from waiting for data.
std::string ReadSmallFile(const std::string& path, size_t limit = 4096) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  while (text.size() < limit) {
    const ssize_t got = read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the end, or nothing more to be had without waiting
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
  return text;
}

std::string ModeText(mode_t mode) {
  std::string text = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : "-";
  const char letters[] = "rwx";
  for (int bit = 8; bit >= 0; --bit) text += (mode >> bit) & 1 ? letters[(8 - bit) % 3] : '-';
  return text;
}

std::string GroupName(gid_t gid) {
  group entry{};
  group* found = nullptr;
  std::string buffer(16384, '\0');
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::to_string(gid);
  }
  return found->gr_name;
}

bool SessionHasGroup(gid_t gid) {
  if (getegid() == gid) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// The user's name, and whether the account (the group database) gives it `gid`.
std::pair<std::string, bool> AccountHasGroup(gid_t gid) {
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return {std::to_string(geteuid()), false};
  }
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<size_t>(std::max(count, 0)));
  return {found->pw_name, std::find(groups.begin(), groups.end(), gid) != groups.end()};
}

std::string PermissionHintFor(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return "";
  TGroupFacts facts;
  facts.group = GroupName(info.st_gid);
  facts.mode = ModeText(info.st_mode);
  facts.group_may_use = (info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  facts.in_session = SessionHasGroup(info.st_gid);
  std::tie(facts.user, facts.in_account) = AccountHasGroup(info.st_gid);
  return "; " + PermissionHint(facts);
}

std::string ProcessName(long pid) {
  const std::string name = Trimmed(ReadSmallFile("/proc/" + std::to_string(pid) + "/comm"));
  return name.empty() ? "" : " (" + name + ")";
}

std::string BusyHint(const std::string& path, const std::string& lock_file) {
  if (!lock_file.empty()) {
    const long pid = ReadUucpLock(lock_file).pid;
    if (ProcessRunning(pid) && pid != getpid()) {
      return Formatted(Translated("; held by process %s%s, after its lock file %s"),
                       {std::to_string(pid), ProcessName(pid), lock_file});
    }
  }
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    const auto holder = FlockHolder(ReadSmallFile("/proc/locks", kLockListLimit),
                                    major(info.st_dev), minor(info.st_dev), info.st_ino);
    if (holder && ProcessRunning(*holder)) {
      return Formatted(Translated("; held by process %s%s, which has it locked"),
                       {std::to_string(*holder), ProcessName(*holder)});
    }
  }
  return Translated("; another program has it open");
}

std::string ExistingDevicesHint() {
  const std::vector<std::string> devices = PresentSerialDevices();
  if (devices.empty()) {
    return Translated(
        "; no serial device is present (looked for /dev/serial/by-id/*, "
        "/dev/ttyUSB*, /dev/ttyACM*, /dev/ttyS*)");
  }
  std::string hint = Translated("; serial devices present: ");
  for (size_t i = 0; i < devices.size() && i < kDevicesListed; ++i) {
    hint += (i ? ", " : "") + devices[i];
  }
  if (devices.size() > kDevicesListed) {
    hint +=
        Formatted(Translated(" and %s more"), {std::to_string(devices.size() - kDevicesListed)});
  }
  return hint;
}

bool UartPresent(const std::filesystem::path& tty_class, const std::string& name) {
  const std::string type = Trimmed(ReadSmallFile((tty_class / name / "type").string()));
  return !type.empty() && type != "0";
}

}  // namespace

std::string PermissionHint(const TGroupFacts& f) {
  const std::string hint =
      Formatted(Translated("the device belongs to group %s (%s)"), {f.group, f.mode});
  if (!f.group_may_use) return hint + Translated(", which may not read and write it");
  if (f.in_session) return hint + Translated(", and this session is in that group");
  if (f.in_account) {
    return hint + Formatted(Translated("; the account %s is in that group, but this session began "
                                       "before it was added: log in again"),
                            {f.user});
  }
  return hint + Formatted(Translated(", and the account %s is not in it: sudo usermod -aG %s %s, "
                                     "then log in again"),
                          {f.user, f.group, f.user});
}

std::optional<long> FlockHolder(const std::string& locks, unsigned major, unsigned minor,
                                unsigned long inode) {
  std::istringstream lines(locks);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access, pid, file;
    fields >> number >> kind;
    if (kind != "FLOCK") continue;  // also skips the waiters, marked "->"
    fields >> advisory >> access >> pid >> file;
    unsigned file_major = 0, file_minor = 0;
    unsigned long file_inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%lu", &file_major, &file_minor, &file_inode) != 3) continue;
    if (file_major == major && file_minor == minor && file_inode == inode) {
      return std::strtol(pid.c_str(), nullptr, 10);
    }
  }
  return std::nullopt;
}

std::vector<std::string> PresentSerialDevices(const std::string& dev, const std::string& tty_class) {
  namespace fs = std::filesystem;
  std::vector<std::string> devices;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::path(dev) / "serial" / "by-id", error)) {
    devices.push_back(entry.path().string());
  }
  for (const auto& entry : fs::directory_iterator(dev, error)) {
    const std::string name = entry.path().filename().string();
    const bool adapter = name.starts_with("ttyUSB") || name.starts_with("ttyACM");
    if (adapter || (name.starts_with("ttyS") && UartPresent(tty_class, name))) {
      devices.push_back(entry.path().string());
    }
  }
  std::sort(devices.begin(), devices.end());
  return devices;
}

std::string OpenFailureCause(const std::string& name, const std::optional<std::string>& path,
                             int error, const std::string& lock_file) {
  if (!path) {
    return Formatted(Translated("the port \"%s\" names no device: COM1 is /dev/ttyS0, COM2 "
                                "/dev/ttyS1..., or give a device path"),
                     {Cp1252ForDiagnostic(name)}) +
           ExistingDevicesHint();
  }
  std::string cause = EscapeForDiagnostic(*path) + ": " + SystemReason(error);
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return cause + ExistingDevicesHint();
    case EACCES:
    case EPERM: return cause + PermissionHintFor(*path);
    case EBUSY: return cause + BusyHint(*path, lock_file);
    case ENOTTY:
      return cause + Translated("; it is no serial device");
    default: return cause;
  }
}
