#include "platform/registry/registry_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/classlib/application.h"
#include "platform/registry/registry_error.h"
#include "platform/system/diagnostics.h"
#include "platform/registry/registry_files.h"
#include "platform/system/error_text.h"
#include "platform/system/text.h"
#include "platform/system/ticks.h"

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr const char* kTemporaryInfix = ".tmp.";
constexpr uint32_t kLockWaitLimit = 10000;       // milliseconds
constexpr uint32_t kLockGraceAfterClose = 1000;  // milliseconds
constexpr uint32_t kLockRetryInterval = 20;      // milliseconds
constexpr size_t kProbeSize = 512;               // bytes
constexpr size_t kMebibyte = 1024 * 1024;
static_assert(kRegistryStoreSizeLimit % kMebibyte == 0, "the limit is told in whole MiB");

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
    throw ERegistryException(TranslatedInBoth("Registry store: no home folder for the current user"));
  }
  return found->pw_dir;
}

// Like `mkdir -p`, each folder it creates with mode 0700 whatever the umask.
void CreateFolders(const std::string& folder) {
  for (size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
    const std::string prefix = folder.substr(0, slash);
    if (mkdir(prefix.c_str(), kFolderMode) == 0) {
      if (chmod(prefix.c_str(), kFolderMode) != 0) {
        RaiseRegistrySystemError(TranslatedLater("Registry store: cannot set the mode of %s: %s"), prefix, errno);
      }
      SyncFolder(FolderOf(prefix).empty() ? "/" : FolderOf(prefix));
    } else if (errno != EEXIST) {
      RaiseRegistrySystemError(TranslatedLater("Registry store: cannot create the folder %s: %s"), prefix, errno);
    }
    if (slash == std::string::npos) return;
  }
}

// Opens the lock file, creating it with mode 0600; -1 with errno on failure.
int OpenLockFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kRegistryFileMode);
  if (fd >= 0) {
    fchmod(fd, kRegistryFileMode);  // the umask may have taken bits; the lock works without them
    return fd;
  }
  if (errno != EEXIST) return -1;
  return open(path.c_str(), O_RDWR | O_CLOEXEC);
}

// As secure shells do for their keys: a folder or file that someone other
// than the caller (or root) owns, or that the group or others may write,
// could be given planted leases or a changed token list.
// `path` and the system's reason for `error`.
TDiagnostic SystemProblem(const std::string& path, int error) {
  return {path + ": " + Cp1252ToUtf8(EnglishErrorText(error)),
          path + ": " + std::system_category().message(error)};
}

bool OthersMayWrite(const struct stat& status) {
  return (status.st_uid != geteuid() && status.st_uid != 0) || (status.st_mode & 022) != 0;
}

// `why` is marked with TranslatedLater.
[[noreturn]] void GiveUpLock(const std::string& path, const char* why) {
  throw ERegistryException(InBothLanguages([&] {
    return Formatted(Translated("Registry store: gave up waiting for the lock on %s: %s"),
                     {path, Translated(why)});
  }));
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
    if (error != EWOULDBLOCK && error != EINTR) RaiseRegistrySystemError(TranslatedLater("Registry store: cannot lock %s: %s"), path, error);
    const uint32_t now = GetTickCount();
    if (!closed && Application && Application->Terminated()) closed = now;
    if (closed && now - *closed >= kLockGraceAfterClose) GiveUpLock(path, TranslatedLater("the program is closing"));
    if (now - start >= kLockWaitLimit) GiveUpLock(path, TranslatedLater("another program has held it for 10 s"));
    WaitBeforeRetry(kLockRetryInterval);
  }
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
  if (fd < 0) RaiseRegistrySystemError(TranslatedLater("Registry store: cannot create %s: %s"), path, errno);
  try {
    if (fchmod(fd, kRegistryFileMode) != 0) {
      RaiseRegistrySystemError(TranslatedLater("Registry store: cannot set the mode of %s: %s"), path, errno);
    }
    WriteAllOrRaise(fd, text, path);
    if (fsync(fd) != 0) RaiseRegistrySystemError(TranslatedLater("Registry store: cannot flush %s: %s"), path, errno);
  } catch (...) {
    close(fd);
    unlink(path.c_str());
    throw;
  }
  if (close(fd) != 0) {
    const int error = errno;
    unlink(path.c_str());
    RaiseRegistrySystemError(TranslatedLater("Registry store: cannot close %s: %s"), path, error);
  }
  return path;
}

}  // namespace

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
    RaiseRegistrySystemError(TranslatedLater("Registry store: cannot look at the folder %s: %s"), folder, errno);
  }
  if (OthersMayWrite(status)) {
    throw ERegistryException(InBothLanguages(
        [&] { return Formatted(Translated("Registry store: %s: other users may write it"), {folder}); }));
  }
  const int fd = OpenLockFile(lock_path);
  if (fd < 0 && errno == ENOENT && creation == TFolderCreation::fcExisting) return nullptr;
  if (fd < 0) RaiseRegistrySystemError(TranslatedLater("Registry store: cannot open %s: %s"), lock_path, errno);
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
  if (fd < 0 && errno == ENOENT) return {TRegistryDocument{}, {}};
  if (fd < 0) return {{}, SystemProblem(path, errno)};
  struct stat status {};
  const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  const bool too_large = regular && static_cast<uintmax_t>(status.st_size) > kRegistryStoreSizeLimit;
  std::optional<std::string> text;
  if (regular && !too_large) text = ReadUpTo(fd, kRegistryStoreSizeLimit);
  const int read_error = errno;
  close(fd);
  const auto problem = [&path](const char* pattern, std::string value = "") {
    return InBothLanguages([&] { return Formatted(Translated(pattern), {path, value}); });
  };
  if (!regular) return {{}, problem(TranslatedLater("%s is not a file"))};
  if (OthersMayWrite(status)) return {{}, problem(TranslatedLater("%s: other users may write it"))};
  if (too_large || (text && text->size() > kRegistryStoreSizeLimit)) {
    const std::string mebibytes = std::to_string(kRegistryStoreSizeLimit / kMebibyte);
    return {{}, problem(TranslatedLater("%s is larger than %s MiB"), mebibytes)};
  }
  if (!text) return {{}, SystemProblem(path, read_error)};
  std::optional<TRegistryDocument> document = ParseRegistry(*text);
  if (!document) return {{}, problem(TranslatedLater("%s is not a well-formed REGEDIT4 file"))};
  return {std::move(document), {}};
}

void WriteRegistryStore(const TRegistryLock& lock, const TRegistryDocument& document) {
  const std::string& path = lock.StorePath();
  RemoveStaleTemporaries(path);
  const std::string temporary = WriteTemporary(path, FormatRegistry(document));
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    RaiseRegistrySystemError(TranslatedLater("Registry store: cannot replace %s: %s"), path, error);
  }
  SyncFolder(FolderOf(path));
}

void ProveRegistryWritable(const TRegistryLock& lock) {
  unlink(WriteTemporary(lock.StorePath(), std::string(kProbeSize, '\n')).c_str());
}
