#include "platform/system/fileutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/diagnostics.h"
#include "platform/system/file_descriptor.h"
#include "platform/system/text.h"

namespace {

// Less the umask, as the C library creates files.
constexpr mode_t kFileMode = 0666;
constexpr mode_t kSharedMode = 0660;
// As many links as the kernel follows for one name.
constexpr int kMaxLinks = 40;
// Another program may create or remove the name between the look and the
// open; the look is then taken again, this many times.
constexpr int kMaxAttempts = 8;

// A name in a folder, the folder held open.
struct TPlace {
  TFileDescriptor folder;
  struct stat folder_status {};
  std::string name;
};

TFileWrite Refused(TDiagnostic reason) { return {false, std::move(reason)}; }
TFileWrite SystemFailure(int error) { return Refused(SystemReasonInBoth(error)); }

// Opens the folder of `path` (relative to the folder `base`) and keeps its
// last name. Returns 0 or an errno value.
int OpenPlace(int base, const std::string& path, TPlace& place) {
  if (path.empty()) return ENOENT;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  place.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (place.name.empty()) return EISDIR;
  place.folder = TFileDescriptor(openat(base, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (place.folder.Get() < 0) return errno;
  return fstat(place.folder.Get(), &place.folder_status) == 0 ? 0 : errno;
}

// The kernel's rule for links in world-writable sticky folders, for every
// sticky folder: whoever may add names there may not choose where we write.
bool MayFollow(const struct stat& folder, const struct stat& link) {
  if (!(folder.st_mode & S_ISVTX)) return true;
  return link.st_uid == geteuid() || link.st_uid == folder.st_uid;
}

std::string LinkTarget(const TPlace& place, const struct stat& link) {
  std::string target(static_cast<size_t>(link.st_size) + 1, '\0');
  const ssize_t length =
      readlinkat(place.folder.Get(), place.name.c_str(), target.data(), target.size());
  target.resize(length < 0 ? 0 : static_cast<size_t>(length));
  return target;
}

// Follows the links from `place` by the rule, until it names a regular file
// (`exists`) or a name that is missing and was reached without a link.
TFileWrite Follow(TPlace& place, bool& exists) {
  for (int links = 0;; ++links) {
    struct stat status {};
    if (fstatat(place.folder.Get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return SystemFailure(errno);
      if (links > 0)
        return Refused(TranslatedInBoth("a link to a missing file; no file is made through a link"));
      exists = false;
      return {true, {}};
    }
    if (S_ISREG(status.st_mode)) {
      exists = true;
      return {true, {}};
    }
    if (!S_ISLNK(status.st_mode)) return Refused(TranslatedInBoth("not a regular file"));
    if (links == kMaxLinks) return SystemFailure(ELOOP);
    if (!MayFollow(place.folder_status, status)) {
      return Refused(InBothLanguages([&] {
        return Formatted(Translated("a link of user %s in a sticky folder of user %s, not followed"),
                         {std::to_string(status.st_uid), std::to_string(place.folder_status.st_uid)});
      }));
    }
    const std::string target = LinkTarget(place, status);
    TPlace next;
    const int error =
        OpenPlace(target.starts_with('/') ? AT_FDCWD : place.folder.Get(), target, next);
    if (error) return SystemFailure(error);
    place = std::move(next);
  }
}

// A new log or trace belongs to the folder's group, which may write it. Only
// a member of the group (or root) may give the file to it, and a setgid folder
// has done so already: a refusal leaves the caller's group, and a refused mode
// the narrower one the file was made with.
void Share(int fd, const struct stat& folder) {
  [[maybe_unused]] const int given = fchown(fd, static_cast<uid_t>(-1), folder.st_gid);
  [[maybe_unused]] const int shared = fchmod(fd, kSharedMode);
}

// Opens the regular file `place` names for writing, or creates it when it is
// missing; -1 and errno when that cannot be done now.
int OpenAt(const TPlace& place, bool exists, int flags, TNewFile made) {
  flags |= O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (exists) return openat(place.folder.Get(), place.name.c_str(), flags);
  const mode_t mode = made == TNewFile::nfShared ? kSharedMode : kFileMode;
  const int fd = openat(place.folder.Get(), place.name.c_str(), flags | O_CREAT | O_EXCL, mode);
  if (fd >= 0 && made == TNewFile::nfShared) Share(fd, place.folder_status);
  return fd;
}

// A descriptor open for writing on the regular file `path` names, in `fd`.
// Anything else is refused before it is opened, since opening a device can
// act on it (a serial line raises DTR), and again once open; O_NONBLOCK keeps
// that open from waiting for the reader of a FIFO.
TFileWrite OpenRegularFile(const std::string& path, int flags, TNewFile made, TFileDescriptor& fd) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    TPlace place;
    if (const int error = OpenPlace(AT_FDCWD, PathToSystem(path), place))
      return SystemFailure(error);
    bool exists = false;
    if (TFileWrite found = Follow(place, exists); !found.written) return found;
    fd = TFileDescriptor(OpenAt(place, exists, flags, made));
    if (fd.Get() < 0) {
      // Made by another program since the look, or removed or replaced by a
      // link: look again.
      const bool changed = exists ? errno == ENOENT || errno == ELOOP : errno == EEXIST;
      if (changed) continue;
      return SystemFailure(errno);
    }
    struct stat status {};
    if (fstat(fd.Get(), &status) != 0) return SystemFailure(errno);
    if (!S_ISREG(status.st_mode)) return Refused(TranslatedInBoth("not a regular file"));
    return {true, {}};
  }
  return SystemFailure(EAGAIN);
}

TFileWrite WriteFile(const std::string& path, std::string_view text, int flags, TNewFile made) {
  TFileDescriptor fd;
  if (TFileWrite opened = OpenRegularFile(path, flags, made, fd); !opened.written) return opened;
  if (!WriteAll(fd.Get(), text)) return SystemFailure(errno);
  if (close(fd.Release()) != 0) return SystemFailure(errno);
  return {true, {}};
}

// A new private file in `place`'s folder, named after its name; its
// descriptor, or -1 and errno.
int CreateTemporary(const TPlace& place, std::string& name) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    name = "." + place.name + ".new-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    const int fd = openat(place.folder.Get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = EIO;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

TFileWrite RewriteFile(const std::string& path, std::string_view text, TNewFile made) {
  return WriteFile(path, text, O_TRUNC, made);
}

TFileWrite AppendFile(const std::string& path, std::string_view text, TNewFile made) {
  // One open that creates and appends, and one write: runs that end at the
  // same moment neither empty nor split each other's lines.
  return WriteFile(path, text, O_APPEND, made);
}

bool DeleteFile(const std::string& path) {
  TPlace place;
  if (OpenPlace(AT_FDCWD, PathToSystem(path), place) != 0) return false;
  struct stat status {};
  if (fstatat(place.folder.Get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) return false;
  // Without AT_REMOVEDIR, unlinkat never removes a folder, even one put in
  // the file's place meanwhile.
  return unlinkat(place.folder.Get(), place.name.c_str(), 0) == 0;
}

TFileWrite ReplaceFile(const std::string& path, std::string_view text) {
  TPlace place;
  if (const int error = OpenPlace(AT_FDCWD, PathToSystem(path), place)) return SystemFailure(error);
  std::string temporary;
  TFileDescriptor fd(CreateTemporary(place, temporary));
  if (fd.Get() < 0) return SystemFailure(errno);
  const bool written = WriteAll(fd.Get(), text) && fsync(fd.Get()) == 0 && close(fd.Release()) == 0;
  if (written && renameat(place.folder.Get(), temporary.c_str(), place.folder.Get(),
                          place.name.c_str()) == 0) {
    return {true, {}};
  }
  const int error = errno;
  unlinkat(place.folder.Get(), temporary.c_str(), 0);
  return SystemFailure(error);
}
