#include "queue/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/system/fileutils.h"
#include "queue/message.h"

namespace queue {

namespace {

struct TFd {
  int fd;
  explicit TFd(int value) : fd(value) {}
  ~TFd() {
    if (fd >= 0) ::close(fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
};

std::string KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "not a regular file (a FIFO)";
  if (S_ISDIR(mode)) return "not a regular file (a folder)";
  if (S_ISSOCK(mode)) return "not a regular file (a socket)";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "not a regular file (a device)";
  return "not a regular file";
}

std::string MakeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot make " + path + ": " + SystemText(errno);
  }
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return path + " is not a folder";
  // A folder made by someone else keeps the modes it was given.
  if (info.st_uid == ::geteuid() && (info.st_mode & 07777) != mode) ::chmod(path.c_str(), mode);
  return "";
}

}  // namespace

std::string SystemText(int code) { return std::strerror(code); }

TSpool SpoolAt(const std::string& option) {
  const char* variable = std::getenv("OSTREL_SPOOL");
  std::string root = !option.empty() ? option : variable && *variable ? variable : "/var/spool/ostrel";
  // Absolute: the calls run in their claim folders.
  if (root[0] != '/') root = std::filesystem::absolute(root).lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return {root};
}

std::string MakeFolders(const TSpool& spool) {
  struct stat info{};
  if (::stat(spool.Root.c_str(), &info) != 0) return "no spool at " + spool.Root + ": " + SystemText(errno);
  const std::pair<std::string, mode_t> folders[] = {
      {spool.Outgoing(), 03770}, {spool.Sent(), 02750}, {spool.Failed(), 02750}, {spool.Work(), 02750},
      {spool.Workers(), 02750}};
  for (const auto& [path, mode] : folders) {
    if (std::string reason = MakeFolder(path, mode); !reason.empty()) return reason;
  }
  return "";
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool SyncFolder(const std::string& folder) {
  TFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.fd >= 0 && ::fsync(dir.fd) == 0;
}

std::string WriteDurably(const std::string& folder, const std::string& name, const std::string& bytes,
                         unsigned mode) {
  const std::string path = folder + "/" + name;
  TFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (file.fd < 0) return "cannot create " + path + ": " + SystemText(errno);
  // The mode whatever the umask: the workers read what users queue through
  // the folder's group.
  if (::fchmod(file.fd, mode) != 0 || !WriteAll(file.fd, bytes) || ::fsync(file.fd) != 0) {
    const int code = errno;
    ::unlink(path.c_str());
    return "cannot write " + path + ": " + SystemText(code);
  }
  return "";
}

std::optional<std::string> MoveInto(const std::string& from_folder, const std::string& from_name,
                                    const std::string& to_folder, const std::string& id) {
  const std::string from = from_folder + "/" + from_name;
  for (int n = 1; n < 100; ++n) {
    const std::string name = n == 1 ? id : n < 10 ? id + "-" + std::to_string(n) : id + "-" + RandomHex(8);
    const std::string to = to_folder + "/" + name;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      SyncFolder(to_folder);
      SyncFolder(from_folder);
      return name;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

TEntry ReadEntry(const std::string& folder, const std::string& name, bool single_name) {
  const std::string path = folder + "/" + name;
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return {std::nullopt, "cannot read: " + SystemText(errno)};
  if (!S_ISREG(info.st_mode)) return {std::nullopt, KindOf(info.st_mode)};
  if (single_name && info.st_nlink != 1) return {std::nullopt, "the file has other names (hard links)"};
  if (static_cast<size_t>(info.st_size) > kMaxMessageFile) return {std::nullopt, "the file is larger than 64 KiB"};
  TFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened{};
  if (file.fd < 0 || ::fstat(file.fd, &opened) != 0) return {std::nullopt, "cannot read: " + SystemText(errno)};
  if (!S_ISREG(opened.st_mode) || opened.st_ino != info.st_ino) return {std::nullopt, KindOf(opened.st_mode)};
  std::string bytes;
  char chunk[8192];
  for (;;) {
    const ssize_t count = ::read(file.fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return {std::nullopt, "cannot read: " + SystemText(errno)};
    if (count == 0) break;
    bytes.append(chunk, static_cast<size_t>(count));
    if (bytes.size() > kMaxMessageFile) return {std::nullopt, "the file is larger than 64 KiB"};
  }
  return {std::move(bytes), ""};
}

std::string IsoTime(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff / 60;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 60,
                std::labs(offset) % 60);
  return std::string(text) + zone;
}

std::optional<std::time_t> ParseIsoTime(const std::string& text) {
  std::tm parts{};
  int used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &used) != 6) {
    return std::nullopt;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  const std::string zone = text.substr(static_cast<size_t>(used));
  long offset = 0;
  if (zone != "Z") {
    int hours = 0, minutes = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
        std::sscanf(zone.c_str() + 1, "%2d:%2d", &hours, &minutes) != 2) {
      return std::nullopt;
    }
    offset = (zone[0] == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
  }
  return ::timegm(&parts) - offset;
}

std::string NewId() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y%m%d-%H%M%S", &local);
  return std::string(date) + "-" + RandomHex(4);
}

std::string RandomHex(size_t count) {
  std::string bytes(count, '\0');
  if (::getrandom(bytes.data(), count, 0) != static_cast<ssize_t>(count)) {
    // No entropy source: the process id and the clock still tell names apart.
    static unsigned counter = 0;
    for (size_t i = 0; i < count; ++i) {
      bytes[i] = static_cast<char>((static_cast<unsigned>(::getpid()) >> (8 * (i % 4))) ^
                                   static_cast<unsigned>(::clock()) ^ (++counter * 131));
    }
  }
  std::string hex;
  char digits[4];
  for (const char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(byte));
    hex += digits;
  }
  return hex;
}

void RemoveFolder(const std::string& folder) {
  // Every entry, the dot names of temporary files too.
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  for (const auto& name : names) ::unlink((folder + "/" + name).c_str());
  ::rmdir(folder.c_str());
}

}  // namespace queue
