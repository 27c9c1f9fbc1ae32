#include "queue/claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <sstream>

#include "platform/system/fileutils.h"
#include "platform/system/text.h"
#include "queue/message.h"

namespace queue {

namespace {

std::atomic<unsigned> claim_sequence{0};

std::optional<std::string> ReadSmall(const std::string& path) {
  const TEntry entry = ReadEntry(path.substr(0, path.rfind('/')), path.substr(path.rfind('/') + 1));
  return entry.Bytes;
}

bool Exists(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string ClaimText(const std::string& modem, const std::string& id) {
  return "Worker: " + std::to_string(::getpid()) + "\nModem: " + OneLine(modem) +
         "\nSince: " + IsoTime(std::time(nullptr)) + "\nId: " + id + "\n";
}

// The file of a message that cannot be sent as it stands: the reason, then the
// original bytes when there were any, kept as the text.
std::string RefusedFile(const std::string& reason, const std::optional<std::string>& bytes,
                        std::time_t now) {
  return "Failed: " + IsoTime(now) + "\nCause: " + OneLine(reason) + "\n\n" + bytes.value_or("");
}

int AttemptsSoFar(const TMessage& message) {
  const std::string value = message.Header("Attempts").value_or("0");
  int attempts = 0;
  for (const char c : value) {
    if (c < '0' || c > '9' || attempts > 100000) return attempts;
    attempts = attempts * 10 + (c - '0');
  }
  return attempts;
}

// Replaces the claimed message by `bytes`, then renames it into `to_folder`.
std::string Move(TClaim& claim, const std::string& bytes,
                 const std::string& to_folder) {
  ::unlink((claim.Folder + "/.filing").c_str());
  if (std::string reason = WriteDurably(claim.Folder, ".filing", bytes); !reason.empty()) return reason;
  if (::rename((claim.Folder + "/.filing").c_str(), (claim.Folder + "/message").c_str()) != 0) {
    return "cannot replace " + claim.Folder + "/message: " + SystemText(errno);
  }
  SyncFolder(claim.Folder);
  const auto name = MoveInto(claim.Folder, "message", to_folder, claim.Id);
  if (!name) return "cannot move the message into " + to_folder + ": " + SystemText(errno);
  claim.Id = *name;
  return "";
}

void Release(TClaim& claim) {
  RemoveFolder(claim.Folder);
  if (claim.LockFd >= 0) ::close(claim.LockFd);
  claim.LockFd = -1;
}

}  // namespace

int OpenClaimLock(const std::string& folder) {
  return ::open((folder + "/claim").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

TClaimInfo ReadClaimInfo(const std::string& folder) {
  TClaimInfo info;
  std::istringstream lines(ReadSmall(folder + "/claim").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon), value = line.substr(colon + 2);
    if (name == "Worker") info.Worker = value;
    if (name == "Modem") info.Modem = value;
    if (name == "Since") info.Since = value;
    if (name == "Id") info.Id = value;
  }
  return info;
}

std::optional<TClaim> HeldClaim(const std::string& folder, int lock_fd) {
  struct stat held{}, named{};
  if (::fstat(lock_fd, &held) != 0 || ::lstat((folder + "/claim").c_str(), &named) != 0 ||
      held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
    return std::nullopt;
  }
  const TClaimInfo info = ReadClaimInfo(folder);
  return TClaim{folder, info.Id.empty() ? folder.substr(folder.rfind('/') + 1) : info.Id, info.Modem,
                lock_fd};
}

std::optional<TClaim> ClaimMessage(const TSpool& spool, const std::string& name,
                                   const std::string& modem, std::string& reason) {
  const std::string pid = std::to_string(::getpid());
  const unsigned sequence = ++claim_sequence;
  // Made whole under a dot name, then renamed: a claim folder is never seen
  // without its locked claim file.
  const std::string draft = spool.Work() + "/.new-" + pid + "-" + std::to_string(sequence);
  if (::mkdir(draft.c_str(), 0750) != 0) {
    reason = "cannot make " + draft + ": " + SystemText(errno);
    return std::nullopt;
  }
  TClaim claim{draft, name, modem, -1};
  claim.LockFd = ::open((draft + "/claim").c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (claim.LockFd < 0 || ::flock(claim.LockFd, LOCK_EX) != 0 ||
      !WriteAll(claim.LockFd, ClaimText(modem, name)) || ::fsync(claim.LockFd) != 0) {
    reason = "cannot write the claim in " + draft + ": " + SystemText(errno);
    Release(claim);
    return std::nullopt;
  }
  for (unsigned n = sequence;; n += 1000) {
    const std::string folder = spool.Work() + "/" + pid + "." + std::to_string(n);
    if (::renameat2(AT_FDCWD, draft.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0) {
      claim.Folder = folder;
      break;
    }
    if (errno != EEXIST) {
      reason = "cannot rename " + draft + ": " + SystemText(errno);
      Release(claim);
      return std::nullopt;
    }
  }
  SyncFolder(spool.Work());
  if (::rename((spool.Outgoing() + "/" + name).c_str(), (claim.Folder + "/message").c_str()) != 0) {
    // Another worker was first, or the file is gone: not a failure.
    if (errno != ENOENT) reason = "cannot claim " + name + ": " + SystemText(errno);
    Release(claim);
    return std::nullopt;
  }
  SyncFolder(claim.Folder);
  SyncFolder(spool.Outgoing());
  return claim;
}

bool MarkBegun(const TClaim& claim) {
  return WriteDurably(claim.Folder, "begun", IsoTime(std::time(nullptr)) + "\n").empty() &&
         SyncFolder(claim.Folder);
}

TCallFiles ReadCallFiles(const std::string& folder, std::optional<int> exit_code) {
  TCallFiles files;
  files.Success = ReadSmall(folder + "/ok.txt");
  files.Failure = ReadSmall(folder + "/error.txt");
  files.Trace = ReadSmall(folder + "/call.trace.txt");
  files.StandardError = AsUtf8(ReadSmall(folder + "/stderr.txt").value_or(""));
  files.ExitCode = exit_code;
  return files;
}

std::string FileClaim(const TSpool& spool, TClaim& claim, const TCallOutcome& outcome,
                      const TFilingRules& rules, std::time_t now) {
  const TEntry entry = ReadEntry(claim.Folder, "message");
  const TParsed parsed = entry.Bytes ? ParseMessage(*entry.Bytes) : TParsed{std::nullopt, entry.Reason};
  std::string where, reason;
  if (!parsed.Message) {
    reason = Move(claim, RefusedFile(parsed.Reason, entry.Bytes, now), spool.Failed());
    where = "failed (" + parsed.Reason + ")";
  } else {
    TMessage message = *parsed.Message;
    const int attempts = AttemptsSoFar(message) + 1;
    for (const char* name : {"Retry-After", "Failed", "Cause", "Outcome", "Result", "Sent", "Modem"}) {
      message.RemoveHeader(name);
    }
    message.SetHeader("Modem", OneLine(claim.Modem));
    message.SetHeader("Attempts", std::to_string(attempts));
    if (!outcome.Result.empty()) message.SetHeader("Result", outcome.Result);
    std::string folder = spool.Failed();
    TVerdict verdict = outcome.Verdict;
    if (verdict == TVerdict::vRetry && attempts >= rules.Attempts) verdict = TVerdict::vFailed;
    switch (verdict) {
      case TVerdict::vSent:
        message.SetHeader("Sent", IsoTime(now));
        folder = spool.Sent();
        where = "sent";
        break;
      case TVerdict::vRetry: {
        const long delay = static_cast<long>(rules.RetryDelay) << std::min(attempts - 1, 20);
        message.SetHeader("Retry-After", IsoTime(now + delay));
        message.SetHeader("Cause", outcome.Cause);
        folder = spool.Outgoing();
        where = "queued again, retry in " + std::to_string(delay) + " s";
        break;
      }
      case TVerdict::vFailed:
        message.SetHeader("Failed", IsoTime(now));
        message.SetHeader("Cause", outcome.Cause);
        where = "failed";
        break;
      case TVerdict::vUnknown:
        message.SetHeader("Failed", IsoTime(now));
        message.SetHeader("Outcome", "unknown");
        message.SetHeader("Cause", outcome.Cause);
        where = "failed, outcome unknown";
        break;
    }
    reason = Move(claim, FormatMessage(message), folder);
  }
  // A message that could not be moved stays claimed, its lock released: the
  // next worker to look files it again.
  if (!reason.empty()) {
    ::close(claim.LockFd);
    claim.LockFd = -1;
    return "not filed: " + reason;
  }
  Release(claim);
  return where;
}

std::string RecoverClaim(const TSpool& spool, TClaim& claim, const TFilingRules& rules) {
  if (!Exists(claim.Folder + "/message")) {
    Release(claim);
    return "";
  }
  const TCallFiles files = ReadCallFiles(claim.Folder, std::nullopt);
  if (files.Success || files.Failure) return FileClaim(spool, claim, JudgeCall(files), rules, std::time(nullptr));
  if (!Exists(claim.Folder + "/begun")) {
    const auto name = MoveInto(claim.Folder, "message", spool.Outgoing(), claim.Id);
    if (!name) {
      ::close(claim.LockFd);
      claim.LockFd = -1;
      return "not filed: cannot put the message back into " + spool.Outgoing() + ": " + SystemText(errno);
    }
    claim.Id = *name;
    Release(claim);
    return "queued again (its call had not begun)";
  }
  return FileClaim(spool, claim,
                   {TVerdict::vUnknown, "", "the call ended with its worker and left no result"}, rules,
                   std::time(nullptr));
}

}  // namespace queue
