#include "queue/claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <utility>

#include "platform/system/fileutils.h"

namespace queue {

namespace {

// The names inside a claim folder.
constexpr char kClaimFile[] = "claim";
constexpr char kDropped[] = "dropped";
constexpr char kMessage[] = "message";
constexpr char kRefused[] = "refused";
constexpr char kBegun[] = "begun";
constexpr char kConfiguration[] = "call.ini";
constexpr char kReport[] = "report";
constexpr char kSuccess[] = "ok.txt";
constexpr char kFailure[] = "error.txt";
constexpr char kStandardError[] = "stderr.txt";
// Temporary files, renamed over their final names once flushed.
constexpr char kNewMessage[] = ".message";
constexpr char kNewRefused[] = ".refused";
constexpr char kFiling[] = ".filing";
constexpr char kDraftPrefix[] = ".new-";

std::atomic<unsigned> claim_sequence{0};

bool Exists(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

// "Name: value" lines of a small file of the claim's own.
std::optional<std::string> Field(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  std::optional<std::string> value;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + ": ", 0) == 0) value = line.substr(name.size() + 2);
  }
  return value;
}

int Number(const std::optional<std::string>& text) {
  int number = 0;
  for (const char c : text.value_or("")) {
    if (c < '0' || c > '9' || number > 100000) return number;
    number = number * 10 + (c - '0');
  }
  return number;
}

// The file of a message that cannot be sent as it stands: the reason, then the
// original bytes when there were any, kept as the text.
std::string RefusedFile(const std::string& reason, const std::optional<std::string>& bytes, std::time_t now) {
  return "Failed: " + IsoTime(now) + "\nCause: " + HeaderValue(reason) + "\n\n" + bytes.value_or("");
}

// Writes `bytes` as folder/`name` through the temporary `draft`.
std::string Replace(const std::string& folder, const char* draft, const char* name, const std::string& bytes) {
  ::unlink((folder + "/" + draft).c_str());
  if (std::string reason = WriteDurably(folder, draft, bytes); !reason.empty()) return reason;
  if (::rename((folder + "/" + draft).c_str(), (folder + "/" + name).c_str()) != 0) {
    return "cannot replace " + folder + "/" + name + ": " + SystemText(errno);
  }
  if (!SyncFolder(folder)) return "cannot flush " + folder + ": " + SystemText(errno);
  return "";
}

std::string ReadOwn(const std::string& folder, const char* name) {
  return ReadEntry(folder, name, false).Bytes.value_or("");
}

}  // namespace

TClaim::TClaim(const TSpool& spool, std::string folder, std::string id, std::string modem, int lock_fd)
    : spool_(spool), folder_(std::move(folder)), id_(std::move(id)), modem_(std::move(modem)), lock_fd_(lock_fd) {}

TClaim::TClaim(TClaim&& other) noexcept
    : spool_(std::move(other.spool_)),
      folder_(std::move(other.folder_)),
      id_(std::move(other.id_)),
      modem_(std::move(other.modem_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      message_(std::move(other.message_)) {}

TClaim& TClaim::operator=(TClaim&& other) noexcept {
  if (this == &other) return *this;
  if (lock_fd_ >= 0) ::close(lock_fd_);
  spool_ = std::move(other.spool_);
  folder_ = std::move(other.folder_);
  id_ = std::move(other.id_);
  modem_ = std::move(other.modem_);
  lock_fd_ = std::exchange(other.lock_fd_, -1);
  message_ = std::move(other.message_);
  return *this;
}

// A claim dropped unfiled keeps its folder: with the lock released, the next
// worker to look files it.
TClaim::~TClaim() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::string TClaim::Path(const char* name) const { return folder_ + "/" + name; }
bool TClaim::Holds(const char* name) const { return Exists(Path(name)); }
std::string TClaim::ConfigurationFile() const { return Path(kConfiguration); }
std::string TClaim::ReportFile() const { return Path(kReport); }
std::string TClaim::SuccessFile() const { return Path(kSuccess); }
std::string TClaim::FailureFile() const { return Path(kFailure); }
std::string TClaim::StandardErrorFile() const { return Path(kStandardError); }

int TClaim::OpenLock(const TSpool& spool, const std::string& name) {
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) return -1;
  return ::open((spool.Work() + "/" + name + "/" + kClaimFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

bool TClaim::Ours(const std::string& name) { return name.rfind(std::to_string(::getpid()) + ".", 0) == 0; }

TClaimInfo TClaim::Describe(const TSpool& spool, const std::string& name) {
  const std::string folder = spool.Work() + "/" + name;
  const std::string text = ReadOwn(folder, kClaimFile);
  TClaimInfo info{Field(text, "Worker").value_or(""), Field(text, "Modem").value_or(""),
                  Field(text, "Since").value_or(""), Field(text, "Id").value_or(""), std::nullopt};
  if (const TEntry entry = ReadEntry(folder, kMessage, false); entry.Bytes) {
    info.Message = ParseMessage(*entry.Bytes).Message;
  }
  return info;
}

void TClaim::RemoveStaleDrafts(const TSpool& spool) {
  std::vector<std::string> stale;
  if (DIR* dir = ::opendir(spool.Work().c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      int pid = 0;
      if (name.rfind(kDraftPrefix, 0) == 0 &&
          std::sscanf(name.c_str() + sizeof kDraftPrefix - 1, "%d-", &pid) == 1 && ::kill(pid, 0) != 0 &&
          errno == ESRCH) {
        stale.push_back(name);
      }
    }
    ::closedir(dir);
  }
  for (const auto& name : stale) RemoveFolder(spool.Work() + "/" + name);
}

std::optional<TClaim> TClaim::Held(const TSpool& spool, const std::string& name, int lock_fd) {
  const std::string folder = spool.Work() + "/" + name;
  struct stat held{}, named{};
  if (::fstat(lock_fd, &held) != 0 || ::lstat((folder + "/" + kClaimFile).c_str(), &named) != 0 ||
      held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
    ::close(lock_fd);
    return std::nullopt;
  }
  const std::string text = ReadOwn(folder, kClaimFile);
  std::string id = Field(text, "Id").value_or("");
  if (!SafeId(id)) id = NewId();
  TClaim claim(spool, folder, id, Field(text, "Modem").value_or(""), lock_fd);
  if (const TEntry entry = ReadEntry(folder, kMessage, false); entry.Bytes) {
    claim.message_ = ParseMessage(*entry.Bytes).Message;
  }
  return claim;
}

std::optional<TClaim> TClaim::Make(const TSpool& spool, const std::string& id, const std::string& modem,
                                   const TClock& clock, std::string& reason) {
  const std::string pid = std::to_string(::getpid());
  const unsigned sequence = ++claim_sequence;
  // Made whole under a dot name, then renamed: a claim folder is never seen
  // without its locked claim file.
  const std::string draft = spool.Work() + "/" + kDraftPrefix + pid + "-" + std::to_string(sequence);
  if (::mkdir(draft.c_str(), 0750) != 0) {
    reason = "cannot make " + draft + ": " + SystemText(errno);
    return std::nullopt;
  }
  TClaim claim(spool, draft, id, modem, -1);
  claim.lock_fd_ = ::open(claim.Path(kClaimFile).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  const std::string text = "Worker: " + pid + "\nModem: " + HeaderValue(modem) +
                           "\nSince: " + IsoTime(clock.WallSeconds()) + "\nId: " + id + "\n";
  if (claim.lock_fd_ < 0 || ::flock(claim.lock_fd_, LOCK_EX) != 0 || !WriteAll(claim.lock_fd_, text) ||
      ::fsync(claim.lock_fd_) != 0) {
    reason = "cannot write the claim in " + draft + ": " + SystemText(errno);
    claim.Release();
    return std::nullopt;
  }
  for (unsigned n = sequence;; n += 1000) {
    const std::string folder = spool.Work() + "/" + pid + "." + std::to_string(n);
    if (::renameat2(AT_FDCWD, draft.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0) {
      claim.folder_ = folder;
      break;
    }
    if (errno != EEXIST || n > 1000000) {
      reason = "cannot rename " + draft + ": " + SystemText(errno);
      claim.Release();
      return std::nullopt;
    }
  }
  if (!SyncFolder(spool.Work())) {
    reason = "cannot flush " + spool.Work() + ": " + SystemText(errno);
    claim.Release();
    return std::nullopt;
  }
  return claim;
}

std::string TClaim::MakeOwnCopy(const TClock& clock) {
  const TEntry entry = ReadEntry(folder_, kDropped);
  TParsed parsed = entry.Bytes ? ParseMessage(*entry.Bytes) : TParsed{std::nullopt, entry.Reason};
  const std::string reason = parsed.Message ? Replace(folder_, kNewMessage, kMessage, *entry.Bytes)
                                            : Replace(folder_, kNewRefused, kRefused,
                                                      RefusedFile(parsed.Reason, entry.Bytes, clock.WallSeconds()));
  if (!reason.empty()) return reason;
  ::unlink(Path(kDropped).c_str());
  SyncFolder(folder_);
  message_ = std::move(parsed.Message);
  return "";
}

std::optional<TClaim> TClaim::Take(const TSpool& spool, const std::string& name, const std::string& modem,
                                   const TClock& clock, std::string& reason) {
  // Only a name safe as an id is one: any other gets an id of the queue's own.
  auto claim = Make(spool, SafeId(name) ? name : NewId(), modem, clock, reason);
  if (!claim) return std::nullopt;
  if (::rename((spool.Outgoing() + "/" + name).c_str(), claim->Path(kDropped).c_str()) != 0) {
    // Another worker was first, or the file is gone: not a failure.
    if (errno != ENOENT) reason = "cannot claim " + HeaderValue(name) + ": " + SystemText(errno);
    claim->Release();
    return std::nullopt;
  }
  SyncFolder(spool.Outgoing());
  // Whatever the dropper does with its file from now on, the call, the record
  // and the filing see the bytes read now.
  reason = claim->MakeOwnCopy(clock);
  if (!reason.empty()) {
    // The file goes back as it came, for a later try.
    claim->Undo();
    return std::nullopt;
  }
  return claim;
}

std::string TClaim::MarkBegun(const TClock& clock) {
  const int attempt = Number(message_ ? message_->Header("Attempts") : std::nullopt) + 1;
  if (std::string reason = WriteDurably(folder_, kBegun, "Attempt: " + std::to_string(attempt) + "\nBegun: " +
                                                             IsoTime(clock.WallSeconds()) + "\n");
      !reason.empty()) {
    return reason;
  }
  if (!SyncFolder(folder_)) return "cannot flush " + folder_ + ": " + SystemText(errno);
  return "";
}

// The attempt that the call was, as its start recorded it: a claim filed
// twice (its worker killed between the two steps of a filing) counts once.
int TClaim::Attempt() const {
  const std::optional<std::string> recorded = Field(ReadOwn(folder_, kBegun), "Attempt");
  if (recorded) return std::max(Number(recorded), 1);
  return Number(message_ ? message_->Header("Attempts") : std::nullopt) + 1;
}

TCallEnd TClaim::CallEnd(std::optional<int> exit_code) const {
  TCallEnd end;
  if (const TEntry report = ReadEntry(folder_, kReport, false); report.Bytes) end.Report = ParseReport(*report.Bytes);
  end.ExitCode = exit_code;
  end.StandardError = ReadOwn(folder_, kStandardError);
  return end;
}

void TClaim::Release() {
  RemoveFolder(folder_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

TFiled TClaim::Move(const char* name, const std::string& to_folder, const std::string& where,
                    const std::string& state) {
  const auto moved = MoveInto(folder_, name, to_folder, id_);
  if (!moved) {
    return {false, id_, "not filed: cannot move the message into " + to_folder + ": " + SystemText(errno), "", ""};
  }
  id_ = *moved;
  Release();
  return {true, id_, where, state, to_folder + "/" + id_};
}

TFiled TClaim::Undo() {
  if (Holds(kMessage)) return Move(kMessage, spool_.Outgoing(), "queued again (its call had not begun)", "");
  if (Holds(kDropped)) return Move(kDropped, spool_.Outgoing(), "queued again (it was not taken whole)", "");
  Release();
  return {true, id_, "", "", ""};
}

TFiled TClaim::FileRefused(const TClock& clock) {
  if (!Holds(kRefused)) {
    // Our own copy no longer reads as a message: it goes to failed/ as it is.
    const std::string bytes = ReadOwn(folder_, kMessage);
    if (std::string reason = Replace(folder_, kNewRefused, kRefused,
                                     RefusedFile("the claimed message no longer reads as one", bytes,
                                                 clock.WallSeconds()));
        !reason.empty()) {
      return {false, id_, "not filed: " + reason, "", ""};
    }
    ::unlink(Path(kMessage).c_str());
  }
  const std::string cause = Field(ReadOwn(folder_, kRefused), "Cause").value_or("");
  return Move(kRefused, spool_.Failed(), "failed (" + cause + ")", "failed");
}

TFiled TClaim::File(const TCallOutcome& outcome, const TFilingRules& rules, const TClock& clock) {
  if (!message_) return FileRefused(clock);
  const std::time_t now = clock.WallSeconds();
  TMessage message = *message_;
  // An expired message was not dialled: no attempt to count.
  const bool dialled = outcome.Verdict != TVerdict::vExpired;
  const int attempt = dialled ? Attempt() : Number(message.Header("Attempts"));
  // Removed first, so that filing again sets them anew.
  for (const char* name : kFilingHeaders) message.RemoveHeader(name);
  message.SetHeader("Modem", HeaderValue(modem_));
  if (attempt > 0) message.SetHeader("Attempts", std::to_string(attempt));
  if (!outcome.Result.empty()) message.SetHeader("Result", HeaderValue(outcome.Result));
  for (const auto& warning : outcome.Warnings) message.AddHeader("Warning", HeaderValue(warning));
  std::string folder = spool_.Failed(), where, state;
  TVerdict verdict = outcome.Verdict;
  if (verdict == TVerdict::vRetry && attempt >= rules.Attempts) verdict = TVerdict::vFailed;
  switch (verdict) {
    case TVerdict::vSent:
      message.SetHeader("Sent", IsoTime(now));
      folder = spool_.Sent();
      where = state = "sent";
      break;
    case TVerdict::vRetry: {
      const long delay = static_cast<long>(rules.RetryDelay) << std::min(attempt - 1, 20);
      message.SetHeader("Retry-After", IsoTime(now + delay));
      folder = spool_.Outgoing();
      where = "queued again, retry in " + std::to_string(delay) + " s";
      state = "retry";
      break;
    }
    case TVerdict::vFailed:
      message.SetHeader("Failed", IsoTime(now));
      where = state = "failed";
      break;
    case TVerdict::vUnknown:
    case TVerdict::vExpired:
      state = verdict == TVerdict::vUnknown ? "unknown" : "expired";
      message.SetHeader("Failed", IsoTime(now));
      message.SetHeader("Outcome", state);
      where = verdict == TVerdict::vUnknown ? "failed, outcome unknown" : "failed, expired";
      break;
  }
  if (verdict != TVerdict::vSent) message.SetHeader("Cause", HeaderValue(outcome.Cause));
  if (std::string reason = Replace(folder_, kFiling, kMessage, FormatMessage(message)); !reason.empty()) {
    return {false, id_, "not filed: " + reason, "", ""};
  }
  return Move(kMessage, folder, where, state);
}

TFiled TClaim::Recover(const TFilingRules& rules, const TClock& clock) {
  if (Holds(kRefused)) {
    ::unlink(Path(kDropped).c_str());
    return FileRefused(clock);
  }
  if (!Holds(kMessage) || !Holds(kBegun)) return Undo();
  ::unlink(Path(kDropped).c_str());
  const TCallEnd end = CallEnd(std::nullopt);
  TCallOutcome outcome = JudgeCall(end);
  if (!end.Report) outcome.Cause = "the call ended with its worker and left no report";
  return File(outcome, rules, clock);
}

}  // namespace queue
