#include "platform/registry/registry_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "platform/classlib/application.h"
#include "platform/registry/registry_error.h"
#include "platform/system/diagnostics.h"
#include "platform/registry/registry_files.h"
#include "platform/registry/registry_store.h"
#include "platform/system/ticks.h"

namespace {

constexpr const char* kLeaseInfix = ".lease.";
constexpr uint32_t kLeaseRetryInterval = 200;  // milliseconds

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
  if (fd < 0) RaiseRegistrySystemError(TranslatedLater("Registry store: cannot open %s: %s"), path, errno);
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    close(fd);
    return {};
  }
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!free && errno != EWOULDBLOCK) {
    const int error = errno;
    close(fd);
    RaiseRegistrySystemError(TranslatedLater("Registry store: cannot lock %s: %s"), path, error);
  }
  std::optional<std::string> content = ReadUpTo(fd, kRegistryStoreSizeLimit);
  const int error = errno;
  const std::vector<std::string> fields =
      content ? LeaseFields(*content) : std::vector<std::string>{};
  if (free && fields.size() < 2) {
    // Under the store's lock nobody makes a lease, so the name cannot stand
    // for a new one yet; a file that cannot be removed is looked at again
    // next time.
    unlink(path.c_str());
    close(fd);
    return {};
  }
  if (!free) close(fd);
  if (!content) RaiseRegistrySystemError(TranslatedLater("Registry store: cannot read %s: %s"), path, error);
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
  if (!names) RaiseRegistrySystemError(TranslatedLater("Registry store: cannot read the folder %s: %s"), folder, errno);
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

TRegistryLease::~TRegistryLease() {
  // Removed before it is released, so no look-up takes it for a lease that
  // its program left behind; a note not yet settled keeps it for the next.
  if (!note_ && !settled_) unlink(path_.c_str());
  close(fd_);
}

void TRegistryLease::AddNote(const std::string& note) {
  if (torn_) {
    throw ERegistryException(InBothLanguages(
        [&] { return Formatted(Translated("Registry store: %s takes no further note"), {path_}); }));
  }
  const off_t size = lseek(fd_, 0, SEEK_END);
  try {
    if (size < 0) RaiseRegistrySystemError(TranslatedLater("Registry store: cannot look at %s: %s"), path_, errno);
    WriteAllOrRaise(fd_, LeaseField(note), path_);
    if (fsync(fd_) != 0) RaiseRegistrySystemError(TranslatedLater("Registry store: cannot flush %s: %s"), path_, errno);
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
    RaiseRegistrySystemError(TranslatedLater("Registry store: cannot remove %s: %s"), path_, errno);
  }
  note_.reset();
  settled_ = true;
}

std::unique_ptr<TRegistryLease> TakeRegistryLease(const TRegIniFile::TTransaction& transaction,
                                                  const std::string& text) {
  std::string path = transaction.Lock().StorePath() + kLeaseInfix + "XXXXXX";
  const int fd = mkostemp(path.data(), O_APPEND | O_CLOEXEC);
  if (fd < 0) RaiseRegistrySystemError(TranslatedLater("Registry store: cannot create %s: %s"), path, errno);
  try {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) RaiseRegistrySystemError(TranslatedLater("Registry store: cannot lock %s: %s"), path, errno);
    // The umask may have taken the bits that other look-ups need.
    if (fchmod(fd, kRegistryFileMode) != 0) {
      RaiseRegistrySystemError(TranslatedLater("Registry store: cannot set the mode of %s: %s"), path, errno);
    }
    WriteAllOrRaise(fd, LeaseField(text), path);
    // Flushed with its folder now, so that a note needs one flush only.
    if (fsync(fd) != 0) RaiseRegistrySystemError(TranslatedLater("Registry store: cannot flush %s: %s"), path, errno);
    SyncFolder(FolderOf(path));
  } catch (...) {
    unlink(path.c_str());
    close(fd);
    throw;
  }
  return std::unique_ptr<TRegistryLease>(new TRegistryLease(std::move(path), fd, text, {}));
}

std::multiset<std::string> LeasedRegistryTexts(const TRegIniFile::TTransaction& transaction) {
  std::multiset<std::string> texts;
  for (const TLeaseFile& lease : ExamineLeases(transaction.Lock())) {
    if (lease.Fd >= 0) close(lease.Fd);  // a left lease stays for LeftRegistryLeases
    texts.insert(lease.Text);
  }
  return texts;
}

std::vector<std::unique_ptr<TRegistryLease>> LeftRegistryLeases(
    const TRegIniFile::TTransaction& transaction) {
  std::vector<std::unique_ptr<TRegistryLease>> left;
  for (TLeaseFile& lease : ExamineLeases(transaction.Lock())) {
    if (lease.State != TLeaseFile::lsLeft) continue;
    left.push_back(std::unique_ptr<TRegistryLease>(
        new TRegistryLease(std::move(lease.Path), lease.Fd, std::move(lease.Text), lease.Note)));
  }
  return left;
}

TRegistryLeaseWait::TRegistryLeaseWait(uint32_t limit) : start_(GetTickCount()), limit_(limit) {}

void TRegistryLeaseWait::Next() {
  // `why` is made in the language of the message it goes into.
  const auto give_up = [](const std::function<std::string()>& why) {
    throw ERegistryException(InBothLanguages([&] {
      return Formatted(Translated("Registry store: gave up waiting for a lease to end: %s"), {why()});
    }));
  };
  const auto closing = [] { return Application && Application->Terminated(); };
  const auto program_closing = [] { return Translated("the program is closing"); };
  if (closing()) give_up(program_closing);
  if (GetTickCount() - start_ >= limit_) {
    give_up([this] {
      return Formatted(Translated("none ended within %s s"), {std::to_string(limit_ / 1000)});
    });
  }
  WaitBeforeRetry(kLeaseRetryInterval);
  if (closing()) give_up(program_closing);
}
