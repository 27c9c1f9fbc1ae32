/*
 * Keeps small records on disk, one file for a key's hash, and forgets them by the file's age. Keep
 * writes a temporary file and renames it into place, so Find meets a whole record or none. Neither
 * of them locks a key: a caller that must look up, act and keep as one step holds a TLock
 * throughout.
 */
#include "gateway/key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/system/file_descriptor.h"
#include "queue/message.h"
#include "queue/spool.h"

namespace gateway {

namespace {

// A file name for a key of any length and any bytes. The record holds its
// key, so two keys of one name never answer for each other.
std::string NameOf(const std::string& key) { return StableHash(key); }

std::optional<std::string> ReadSmall(const std::string& path) {
  TFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (file.Get() < 0) return std::nullopt;
  std::string bytes;
  char chunk[8192];
  for (;;) {
    const ssize_t count = ::read(file.Get(), chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return bytes;
    bytes.append(chunk, static_cast<size_t>(count));
    // Stops an overlong file from filling the memory; it then counts as unreadable.
    if (bytes.size() > 2 * queue::kMaxMessageFile) return std::nullopt;
  }
}

}  // namespace

// The result names files and is kept in records, so changing the calculation makes existing
// records unfindable.
std::string StableHash(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

TKeyStore::TKeyStore(std::string folder, std::time_t lifetime)
    : folder_(std::move(folder)), lifetime_(lifetime) {}

std::string TKeyStore::FileOf(const std::string& key) const { return folder_ + "/" + NameOf(key); }

std::optional<std::string> TKeyStore::Find(const std::string& key) const {
  struct stat info{};
  const std::string path = FileOf(key);
  // lstat does not follow a symbolic link, so a link in the record's place counts as no record.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // With a lifetime of 600, a file changed at 1000 is found up to 1599 and no longer at 1600.
  if (info.st_mtime + lifetime_ <= std::time(nullptr)) return std::nullopt;
  const auto bytes = ReadSmall(path);
  // The record: its key's length, a line end, the key, then the record.
  if (!bytes) return std::nullopt;
  const size_t line = bytes->find('\n');
  if (line == std::string::npos) return std::nullopt;
  const std::string length = bytes->substr(0, line);
  // Key "ab" with record "xy" is stored as "2", a line end and "abxy". The length marks where the
  // key ends, so keys may hold line ends themselves.
  if (length != std::to_string(key.size()) || bytes->compare(line + 1, key.size(), key) != 0) {
    return std::nullopt;
  }
  return bytes->substr(line + 1 + key.size());
}

// Returns "" on success, otherwise the reason. A record already kept for the key is replaced.
std::string TKeyStore::Keep(const std::string& key, const std::string& record) {
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot make " + folder_ + ": " + queue::SystemText(errno);
  }
  const std::string name = NameOf(key);
  // The thread's number keeps two threads that write the same name out of each other's temporary
  // file.
  const std::string temporary = "." + name + "." + std::to_string(::gettid());
  std::string reason = queue::WriteDurably(folder_, temporary, std::to_string(key.size()) + "\n" + key + record, 0600);
  if (!reason.empty()) return reason;
  if (::rename((folder_ + "/" + temporary).c_str(), (folder_ + "/" + name).c_str()) != 0) {
    // Saved first, because unlink may change errno.
    const int code = errno;
    ::unlink((folder_ + "/" + temporary).c_str());
    return "cannot keep a record in " + folder_ + ": " + queue::SystemText(code);
  }
  // The rename itself lasts through a crash only once the folder is flushed.
  if (!queue::SyncFolder(folder_)) return "cannot flush " + folder_ + ": " + queue::SystemText(errno);
  Sweep();
  return "";
}

void TKeyStore::Sweep() {
  const std::time_t now = std::time(nullptr);
  {
    std::lock_guard lock(mutex_);
    // At most one sweep an hour. The time is noted under the lock, so of several threads arriving
    // together one goes on, and the files are removed without holding up other keys.
    if (now < swept_ + 3600) return;
    swept_ = now;
  }
  for (const auto& name : queue::Names(folder_)) {
    struct stat info{};
    const std::string path = folder_ + "/" + name;
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_mtime + lifetime_ <= now) {
      ::unlink(path.c_str());
    }
  }
}

// Waits until no other holder has the key. A thread must not ask for a key it already holds, as it
// would wait for itself.
TKeyStore::TLock::TLock(TKeyStore& store, std::string key) : store_(store), key_(std::move(key)) {
  std::unique_lock lock(store_.mutex_);
  store_.released_.wait(lock, [&] { return !store_.held_.contains(key_); });
  store_.held_.insert(key_);
}

TKeyStore::TLock::~TLock() {
  {
    std::lock_guard lock(store_.mutex_);
    store_.held_.erase(key_);
  }
  // Waiters for different keys share one condition, so all are woken and each tests its own key.
  store_.released_.notify_all();
}

}  // namespace gateway
