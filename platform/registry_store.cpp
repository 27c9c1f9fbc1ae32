#include "platform/registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/registry.h"

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr const char* kTemporaryInfix = ".tmp.";

[[noreturn]] void RaiseSystemError(const std::string& what, const std::string& path, int error) {
  throw ERegistryException("Registry store: cannot " + what + " " + path + ": " +
                           std::system_category().message(error));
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
    throw ERegistryException("Registry store: no home folder for the current user");
  }
  return found->pw_dir;
}

// Flushes a folder's entries (a created or renamed file) to disk.
void SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) RaiseSystemError("open the folder", folder, errno);
  const int error = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  if (error != 0) RaiseSystemError("flush the folder", folder, error);
}

// Like `mkdir -p`, each folder it creates with mode 0700 whatever the umask.
void CreateFolders(const std::string& folder) {
  for (size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
    const std::string prefix = folder.substr(0, slash);
    if (mkdir(prefix.c_str(), kFolderMode) == 0) {
      if (chmod(prefix.c_str(), kFolderMode) != 0) RaiseSystemError("set the mode of", prefix, errno);
      SyncFolder(FolderOf(prefix).empty() ? "/" : FolderOf(prefix));
    } else if (errno != EEXIST) {
      RaiseSystemError("create the folder", prefix, errno);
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

void LockFile(int fd, const std::string& path) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    close(fd);
    RaiseSystemError("lock", path, error);
  }
}

void WriteAll(int fd, const std::string& text, const std::string& path) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) RaiseSystemError("write", path, errno);
    done += static_cast<size_t>(written);
  }
}

// Only a writer holding the lock creates temporary files, so any found under
// the lock were left by a writer that died.
void RemoveStaleTemporaries(const std::string& store_path) {
  const std::string folder = FolderOf(store_path);
  const std::string prefix = BaseNameOf(store_path) + kTemporaryInfix;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;  // the rename below reports a folder that cannot be used
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0) unlink((folder + "/" + name).c_str());
  }
  closedir(dir);
}

// Writes the text to a new temporary file beside the store; gives its path.
std::string WriteTemporary(const std::string& store_path, const std::string& text) {
  std::string path = store_path + kTemporaryInfix + "XXXXXX";
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) RaiseSystemError("create", path, errno);
  try {
    if (fchmod(fd, kFileMode) != 0) RaiseSystemError("set the mode of", path, errno);
    WriteAll(fd, text, path);
    if (fsync(fd) != 0) RaiseSystemError("flush", path, errno);
  } catch (...) {
    close(fd);
    unlink(path.c_str());
    throw;
  }
  if (close(fd) != 0) {
    const int error = errno;
    unlink(path.c_str());
    RaiseSystemError("close", path, error);
  }
  return path;
}

std::optional<std::string> ReadAll(int fd) {
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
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
  if (creation == TFolderCreation::fcCreate) CreateFolders(FolderOf(store_path));
  const int fd = OpenLockFile(lock_path);
  if (fd < 0 && errno == ENOENT && creation == TFolderCreation::fcExisting) return nullptr;
  if (fd < 0) RaiseSystemError("open", lock_path, errno);
  LockFile(fd, lock_path);
  return std::unique_ptr<TRegistryLock>(new TRegistryLock(std::move(store_path), fd));
}

TRegistryLock::~TRegistryLock() { close(fd_); }

TRegistryContent ReadRegistryStore(const TRegistryLock& lock) {
  const std::string& path = lock.StorePath();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return {TRegistryDocument{}, ""};
  if (fd < 0) return {{}, path + ": " + std::system_category().message(errno)};
  struct stat status {};
  std::optional<std::string> text;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) text = ReadAll(fd);
  close(fd);
  if (!text) return {{}, path + " cannot be read as a file"};
  std::optional<TRegistryDocument> document = ParseRegistry(*text);
  if (!document) return {{}, path + " is not a well-formed REGEDIT4 file"};
  return {std::move(document), ""};
}

void WriteRegistryStore(const TRegistryLock& lock, const TRegistryDocument& document) {
  const std::string& path = lock.StorePath();
  RemoveStaleTemporaries(path);
  const std::string temporary = WriteTemporary(path, FormatRegistry(document));
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    RaiseSystemError("replace", path, error);
  }
  SyncFolder(FolderOf(path));
}
