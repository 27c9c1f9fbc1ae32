#include "platform/registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/application.h"
#include "platform/diagnostics.h"
#include "platform/fileutils.h"
#include "platform/registry.h"
#include "platform/registry_error.h"
#include "platform/ticks.h"

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr const char* kTemporaryInfix = ".tmp.";
constexpr const char* kLeaseInfix = ".lease.";
constexpr uint32_t kLockWaitLimit = 10000;       // milliseconds
constexpr uint32_t kLockGraceAfterClose = 1000;  // milliseconds
constexpr uint32_t kLockRetryInterval = 20;      // milliseconds
constexpr uint32_t kLeaseRetryInterval = 200;    // milliseconds
constexpr size_t kProbeSize = 512;               // bytes

// `pattern` (marked with TranslatedLater) names what failed on `path`, then
// the system's reason for `error`.
[[noreturn]] void RaiseSystemError(const char* pattern, const std::string& path, int error) {
  const std::string reason = std::system_category().message(error);
  throw ERegistryException(Formatted(Translated(pattern), {path, reason}));
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string BaseNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found || !found->pw_dir || !*found->pw_dir) {
    throw ERegistryException(Translated("Registry store: no home folder for the current user"));
  }
  return found->pw_dir;
}

// Flushes a folder's entries (a created or renamed file) to disk.
void SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    RaiseSystemError(TranslatedLater("Registry store: cannot open the folder %s: %s"), folder,
                     errno);
  const int error = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  if (error != 0)
    RaiseSystemError(TranslatedLater("Registry store: cannot flush the folder %s: %s"), folder,
                     error);
}

// Like `mkdir -p`, each folder it creates with mode 0700 whatever the umask.
void CreateFolders(const std::string& folder) {
  for (size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
    const std::string prefix = folder.substr(0, slash);
    if (mkdir(prefix.c_str(), kFolderMode) == 0) {
      if (chmod(prefix.c_str(), kFolderMode) != 0)
        RaiseSystemError(TranslatedLater("Registry store: cannot set the mode of %s: %s"), prefix,
                         errno);
      SyncFolder(FolderOf(prefix).empty() ? "/" : FolderOf(prefix));
    } else if (errno != EEXIST) {
      RaiseSystemError(TranslatedLater("Registry store: cannot create the folder %s: %s"), prefix,
                       errno);
    }
    if (slash == std::string::npos) return;
  }
}

// Opens the lock file, creating it with mode 0600; -1 with errno on failure.
int OpenLockFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd >= 0) {
    fchmod(fd, kFileMode);  // the umask may have taken bits; the lock works without them
    return fd;
  }
  if (errno != EEXIST) return -1;
  return open(path.c_str(), O_RDWR | O_CLOEXEC);
}

// Lets time pass between two tries for the lock: on the main thread the
// application's messages are handled meanwhile, as in every wait of the
// program, so a close request is seen and the window stays alive.
void WaitBeforeRetry(uint32_t milliseconds) {
  if (Application && Application->IsMainThread()) {
    Application->ProcessMessages();
    Application->IdleWait(milliseconds);
  } else if (TTickClock* clock = SubstitutedTickClock()) {
    clock->Elapse(milliseconds);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

// As secure shells do for their keys: a folder or file that someone other
// than the caller (or root) owns, or that the group or others may write,
// could be given planted leases or a changed token list.
bool OthersMayWrite(const struct stat& status) {
  return (status.st_uid != geteuid() && status.st_uid != 0) || (status.st_mode & 022) != 0;
}

[[noreturn]] void GiveUpLock(const std::string& path, const std::string& why) {
  throw ERegistryException(
      Formatted(Translated("Registry store: gave up waiting for the lock on %s: %s"), {path, why}));
}

// Never blocks in the system: the lock is tried again and again, so that the
// wait ends after a time limit, and soon after a close request. Another call
// holds the lock for milliseconds only, so the short grace after a close
// request still lets a token the server has just handed out be stored.
void LockFile(int fd, const std::string& path) {
  const uint32_t start = GetTickCount();
  std::optional<uint32_t> closed;  // when the close request was seen
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    const int error = errno;
    if (error != EWOULDBLOCK && error != EINTR)
      RaiseSystemError(TranslatedLater("Registry store: cannot lock %s: %s"), path, error);
    const uint32_t now = GetTickCount();
    if (!closed && Application && Application->Terminated()) closed = now;
    if (closed && now - *closed >= kLockGraceAfterClose)
      GiveUpLock(path, Translated("the program is closing"));
    if (now - start >= kLockWaitLimit)
      GiveUpLock(path, Translated("another program has held it for 10 s"));
    WaitBeforeRetry(kLockRetryInterval);
  }
}

void WriteAll(int fd, const std::string& text, const std::string& path) {
  // A write that stops without an error sets no errno: a full disk, then.
  errno = ENOSPC;
  if (!::WriteAll(fd, text))
    RaiseSystemError(TranslatedLater("Registry store: cannot write %s: %s"), path, errno);
}

// The names of the folder's entries that begin with `prefix`; nothing, with
// errno, when the folder cannot be read.
std::optional<std::vector<std::string>> EntriesBeginningWith(const std::string& folder,
                                                             const std::string& prefix) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return {};
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Only a writer holding the lock creates temporary files, so any found under
// the lock were left by a writer that died.
void RemoveStaleTemporaries(const std::string& store_path) {
  const std::string folder = FolderOf(store_path);
  const auto names = EntriesBeginningWith(folder, BaseNameOf(store_path) + kTemporaryInfix);
  if (!names) return;  // the rename below reports a folder that cannot be used
  for (const std::string& name : *names) unlink((folder + "/" + name).c_str());
}

// Writes the text to a new temporary file beside the store; gives its path.
std::string WriteTemporary(const std::string& store_path, const std::string& text) {
  std::string path = store_path + kTemporaryInfix + "XXXXXX";
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0)
    RaiseSystemError(TranslatedLater("Registry store: cannot create %s: %s"), path, errno);
  try {
    if (fchmod(fd, kFileMode) != 0)
      RaiseSystemError(TranslatedLater("Registry store: cannot set the mode of %s: %s"), path,
                       errno);
    WriteAll(fd, text, path);
    if (fsync(fd) != 0)
      RaiseSystemError(TranslatedLater("Registry store: cannot flush %s: %s"), path, errno);
  } catch (...) {
    close(fd);
    unlink(path.c_str());
    throw;
  }
  if (close(fd) != 0) {
    const int error = errno;
    unlink(path.c_str());
    RaiseSystemError(TranslatedLater("Registry store: cannot close %s: %s"), path, error);
  }
  return path;
}

// The file's text, nothing when it cannot be read. Reading stops once the
// text is beyond the store's limit: the file may have grown since its size
// was checked.
std::optional<std::string> ReadAll(int fd) {
  std::string text;
  char buffer[65536];
  while (text.size() <= kRegistryStoreSizeLimit) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

// A lease file is a run of fields, each written as its length in decimal,
// ":", its bytes and "\n": the text claimed, then the notes made on it, the
// last of which counts. A field that a program dying while it wrote it left
// short is no field.
std::string LeaseField(const std::string& bytes) {
  return std::to_string(bytes.size()) + ":" + bytes + "\n";
}

std::vector<std::string> LeaseFields(const std::string& content) {
  std::vector<std::string> fields;
  for (size_t at = 0; at < content.size();) {
    const size_t colon = content.find(':', at);
    if (colon == std::string::npos || colon == at || colon - at > 9) break;
    if (content.find_first_not_of("0123456789", at) != colon) break;
    const size_t length = std::stoul(content.substr(at, colon - at));
    const size_t end = colon + 1 + length;
    if (end >= content.size() || content[end] != '\n') break;
    fields.push_back(content.substr(colon + 1, length));
    at = end + 1;
  }
  return fields;
}

// A lease file as a look-up finds it.
struct TLeaseFile {
  enum TState { lsNone, lsHeld, lsLeft } State = lsNone;
  std::string Path;
  std::string Text;
  std::optional<std::string> Note;
  int Fd = -1;  // a left lease's, open and locked by this program
};

// What the file `path` is: a lease its running program holds, or one that a
// program which ended left with a note, which this program then holds.
// Nothing when the file is gone (released meanwhile), is not a plain file
// (not a lease), is not the caller's own (neither counted nor removed), or
// was left without a note: its program ended, and the file is removed.
TLeaseFile ExamineLease(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // EACCES: a file the caller may not write is not its own.
  if (fd < 0 && (errno == ENOENT || errno == ELOOP || errno == EACCES)) return {};
  if (fd < 0) RaiseSystemError(TranslatedLater("Registry store: cannot open %s: %s"), path, errno);
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    close(fd);
    return {};
  }
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!free && errno != EWOULDBLOCK) {
    const int error = errno;
    close(fd);
    RaiseSystemError(TranslatedLater("Registry store: cannot lock %s: %s"), path, error);
  }
  std::optional<std::string> content = ReadAll(fd);
  const int error = errno;
  const std::vector<std::string> fields = content ? LeaseFields(*content) : std::vector<std::string>{};
  if (free && fields.size() < 2) {
    // Under the store's lock nobody makes a lease, so the name cannot stand
    // for a new one yet; a file that cannot be removed is looked at again
    // next time.
    unlink(path.c_str());
    close(fd);
    return {};
  }
  if (!free) close(fd);
  if (!content)
    RaiseSystemError(TranslatedLater("Registry store: cannot read %s: %s"), path, error);
  // A held lease is made whole under the store's lock: one that does not
  // begin with a field was made by an earlier version of the program,
  // running beside this one, whose lease files held the bare text.
  TLeaseFile lease{free ? TLeaseFile::lsLeft : TLeaseFile::lsHeld, path,
                   fields.empty() ? *content : fields.front(), {}, -1};
  if (fields.size() > 1) lease.Note = fields.back();
  if (free) lease.Fd = fd;
  return lease;
}

// The leases beside the store, examined as ExamineLease says.
std::vector<TLeaseFile> ExamineLeases(const TRegistryLock& lock) {
  const std::string folder = FolderOf(lock.StorePath());
  const auto names = EntriesBeginningWith(folder, BaseNameOf(lock.StorePath()) + kLeaseInfix);
  // Leases that cannot be seen could be taken twice.
  if (!names)
    RaiseSystemError(TranslatedLater("Registry store: cannot read the folder %s: %s"), folder,
                     errno);
  std::vector<TLeaseFile> leases;
  try {
    for (const std::string& name : *names) {
      TLeaseFile lease = ExamineLease(folder + "/" + name);
      if (lease.State != TLeaseFile::lsNone) leases.push_back(std::move(lease));
    }
  } catch (...) {
    for (const TLeaseFile& lease : leases) {
      if (lease.Fd >= 0) close(lease.Fd);
    }
    throw;
  }
  return leases;
}

}  // namespace

TRegistryLeaseWait::TRegistryLeaseWait(uint32_t limit) : start_(GetTickCount()), limit_(limit) {}

void TRegistryLeaseWait::Next() {
  const auto give_up = [](const std::string& why) {
    throw ERegistryException(
        Formatted(Translated("Registry store: gave up waiting for a lease to end: %s"), {why}));
  };
  const auto closing = [] { return Application && Application->Terminated(); };
  if (closing()) give_up(Translated("the program is closing"));
  if (GetTickCount() - start_ >= limit_) {
    give_up(Formatted(Translated("none ended within %s s"), {std::to_string(limit_ / 1000)}));
  }
  WaitBeforeRetry(kLeaseRetryInterval);
  if (closing()) give_up(Translated("the program is closing"));
}

TRegistryLease::~TRegistryLease() {
  // Removed before it is released, so no look-up takes it for a lease that
  // its program left behind; a note not yet settled keeps it for the next.
  if (!note_ && !settled_) unlink(path_.c_str());
  close(fd_);
}

void TRegistryLease::AddNote(const std::string& note) {
  if (torn_) {
    throw ERegistryException(
        Formatted(Translated("Registry store: %s takes no further note"), {path_}));
  }
  const off_t size = lseek(fd_, 0, SEEK_END);
  try {
    if (size < 0)
      RaiseSystemError(TranslatedLater("Registry store: cannot look at %s: %s"), path_, errno);
    WriteAll(fd_, LeaseField(note), path_);
    if (fsync(fd_) != 0)
      RaiseSystemError(TranslatedLater("Registry store: cannot flush %s: %s"), path_, errno);
  } catch (...) {
    // A field cut short is no field, but the notes after it would be read
    // amiss: it goes, or no note follows it.
    torn_ = size < 0 || ftruncate(fd_, size) != 0;
    throw;
  }
  note_ = note;
}

void TRegistryLease::Settle() {
  if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
    RaiseSystemError(TranslatedLater("Registry store: cannot remove %s: %s"), path_, errno);
  }
  note_.reset();
  settled_ = true;
}

std::unique_ptr<TRegistryLease> TakeRegistryLease(const TRegistryLock& lock,
                                                  const std::string& text) {
  std::string path = lock.StorePath() + kLeaseInfix + "XXXXXX";
  const int fd = mkostemp(path.data(), O_APPEND | O_CLOEXEC);
  if (fd < 0)
    RaiseSystemError(TranslatedLater("Registry store: cannot create %s: %s"), path, errno);
  try {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
      RaiseSystemError(TranslatedLater("Registry store: cannot lock %s: %s"), path, errno);
    // The umask may have taken the bits that other look-ups need.
    if (fchmod(fd, kFileMode) != 0)
      RaiseSystemError(TranslatedLater("Registry store: cannot set the mode of %s: %s"), path,
                       errno);
    WriteAll(fd, LeaseField(text), path);
    // Flushed with its folder now, so that a note needs one flush only.
    if (fsync(fd) != 0)
      RaiseSystemError(TranslatedLater("Registry store: cannot flush %s: %s"), path, errno);
    SyncFolder(FolderOf(path));
  } catch (...) {
    unlink(path.c_str());
    close(fd);
    throw;
  }
  return std::unique_ptr<TRegistryLease>(new TRegistryLease(std::move(path), fd, text, {}));
}

std::multiset<std::string> LeasedRegistryTexts(const TRegistryLock& lock) {
  std::multiset<std::string> texts;
  for (const TLeaseFile& lease : ExamineLeases(lock)) {
    if (lease.Fd >= 0) close(lease.Fd);  // a left lease stays for LeftRegistryLeases
    texts.insert(lease.Text);
  }
  return texts;
}

std::vector<std::unique_ptr<TRegistryLease>> LeftRegistryLeases(const TRegistryLock& lock) {
  std::vector<std::unique_ptr<TRegistryLease>> left;
  for (TLeaseFile& lease : ExamineLeases(lock)) {
    if (lease.State != TLeaseFile::lsLeft) continue;
    left.push_back(std::unique_ptr<TRegistryLease>(
        new TRegistryLease(std::move(lease.Path), lease.Fd, std::move(lease.Text), lease.Note)));
  }
  return left;
}

std::string RegistryStorePath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules say.
  const std::string base = config && *config == '/' ? config : HomeFolder() + "/.config";
  return base + "/ostrel/registry.reg";
}

std::unique_ptr<TRegistryLock> TRegistryLock::Acquire(TFolderCreation creation) {
  std::string store_path = RegistryStorePath();
  const std::string lock_path = store_path + ".lock";
  const std::string folder = FolderOf(store_path);
  if (creation == TFolderCreation::fcCreate) CreateFolders(folder);
  struct stat status {};
  if (stat(folder.c_str(), &status) != 0) {
    if (errno == ENOENT && creation == TFolderCreation::fcExisting) return nullptr;
    RaiseSystemError(TranslatedLater("Registry store: cannot look at the folder %s: %s"), folder,
                     errno);
  }
  if (OthersMayWrite(status)) {
    throw ERegistryException(
        Formatted(Translated("Registry store: %s: other users may write it"), {folder}));
  }
  const int fd = OpenLockFile(lock_path);
  if (fd < 0 && errno == ENOENT && creation == TFolderCreation::fcExisting) return nullptr;
  if (fd < 0)
    RaiseSystemError(TranslatedLater("Registry store: cannot open %s: %s"), lock_path, errno);
  try {
    LockFile(fd, lock_path);
  } catch (...) {
    close(fd);  // also when a message handled during the wait raised
    throw;
  }
  return std::unique_ptr<TRegistryLock>(new TRegistryLock(std::move(store_path), fd));
}

TRegistryLock::~TRegistryLock() { close(fd_); }

TRegistryContent ReadRegistryStore(const TRegistryLock& lock) {
  const std::string& path = lock.StorePath();
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; such a
  // store is then refused as not a file.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return {TRegistryDocument{}, ""};
  if (fd < 0) return {{}, path + ": " + std::system_category().message(errno)};
  struct stat status {};
  const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  const bool too_large = regular && static_cast<uintmax_t>(status.st_size) > kRegistryStoreSizeLimit;
  std::optional<std::string> text;
  if (regular && !too_large) text = ReadAll(fd);
  const int read_error = errno;
  close(fd);
  if (!regular) return {{}, Formatted(Translated("%s is not a file"), {path})};
  if (OthersMayWrite(status)) {
    return {{}, Formatted(Translated("%s: other users may write it"), {path})};
  }
  if (too_large || (text && text->size() > kRegistryStoreSizeLimit)) {
    return {{}, Formatted(Translated("%s is larger than 16 MiB"), {path})};
  }
  if (!text) return {{}, path + ": " + std::system_category().message(read_error)};
  std::optional<TRegistryDocument> document = ParseRegistry(*text);
  if (!document) {
    return {{}, Formatted(Translated("%s is not a well-formed REGEDIT4 file"), {path})};
  }
  return {std::move(document), ""};
}

void WriteRegistryStore(const TRegistryLock& lock, const TRegistryDocument& document) {
  const std::string& path = lock.StorePath();
  RemoveStaleTemporaries(path);
  const std::string temporary = WriteTemporary(path, FormatRegistry(document));
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    RaiseSystemError(TranslatedLater("Registry store: cannot replace %s: %s"), path, error);
  }
  SyncFolder(FolderOf(path));
}

void ProveRegistryWritable(const TRegistryLock& lock) {
  unlink(WriteTemporary(lock.StorePath(), std::string(kProbeSize, '\n')).c_str());
}
