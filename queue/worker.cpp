#include "queue/worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "platform/system/system_log.h"
#include "queue/call.h"
#include "queue/message.h"

namespace queue {

namespace {

using Clock = std::chrono::steady_clock;

// Between two calls of one worker: the modem hung up when the call's end
// dropped DTR, and the next call waits a second before it opens the port;
// this pause only lets the line settle.
constexpr auto kPauseBetweenCalls = std::chrono::milliseconds(250);
// A file found in outgoing/ at start, with no close seen, is complete once
// it has not changed for this long.
constexpr auto kSettleTime = std::chrono::seconds(1);
constexpr int kFailuresBeforeHold = 5;

void Report(const std::string& modem, const std::string& line) {
  std::cerr << "ostrel-queue " << modem << ": " << line << std::endl;
}

// How long ago the file last changed, to the nanosecond.
Clock::duration AgeOf(const struct stat& info) {
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return std::chrono::duration_cast<Clock::duration>(std::chrono::system_clock::now() - changed);
}

Clock::time_point SteadyAt(std::time_t when) {
  return Clock::now() + std::chrono::seconds(when - std::time(nullptr));
}

// A file seen in outgoing/, and when it may first be taken.
struct TCandidate {
  Clock::time_point ReadyAt;
  ino_t Inode = 0;
  std::optional<Clock::time_point> RetryAfter;  // read once per file
  bool Read = false;
  bool Settle = false;  // found at start: taken once unchanged for kSettleTime
};

class TWorker {
 public:
  explicit TWorker(const TWorkerOptions& options) : options_(options) {}
  ~TWorker() {
    for (const int fd : {signals_, watch_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  int Run() {
    if (std::string reason = Prepare(); !reason.empty()) {
      Report(options_.Modem, reason);
      return 1;
    }
    RecoverAtStart();
    ScanOutgoing();
    while (!stopping_) {
      if (!Step()) break;
    }
    return failed_ ? 1 : 0;
  }

 private:
  std::string Prepare() {
    if (std::string reason = MakeFolders(options_.Spool); !reason.empty()) return reason;
    if (::access(options_.Program.c_str(), X_OK) != 0) {
      return "cannot run " + options_.Program + ": " + SystemText(errno);
    }
    sigset_t mask;
    sigemptyset(&mask);
    for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&mask, s);
    // Blocked before any thread starts, so that only the descriptor sees them.
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    signals_ = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (signals_ < 0 || watch_ < 0) return "cannot wait for events: " + SystemText(errno);
    outgoing_watch_ = ::inotify_add_watch(watch_, options_.Spool.Outgoing().c_str(),
                                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR);
    work_watch_ = ::inotify_add_watch(watch_, options_.Spool.Work().c_str(), IN_MOVED_TO | IN_ONLYDIR);
    if (outgoing_watch_ < 0 || work_watch_ < 0) return "cannot watch the spool: " + SystemText(errno);
    return "";
  }

  // Claims left by workers that are gone, and the calls they left running.
  void RecoverAtStart() {
    for (const std::string& name : Names(options_.Spool.Work())) ClaimSeen(name, true);
    RemoveStaleDrafts();
  }

  void RemoveStaleDrafts() {
    DIR* dir = ::opendir(options_.Spool.Work().c_str());
    if (!dir) return;
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
      int pid = 0;
      if (std::sscanf(entry->d_name, ".new-%d-", &pid) == 1 && ::kill(pid, 0) != 0 && errno == ESRCH) {
        stale.emplace_back(entry->d_name);
      }
    }
    ::closedir(dir);
    for (const auto& name : stale) RemoveFolder(options_.Spool.Work() + "/" + name);
  }

  // A claim folder: filed now when nobody holds it; otherwise, unless the
  // worker only drains, a thread waits on its lock and files it when its
  // holders (a worker and its call, or a call alone) have all ended.
  void ClaimSeen(const std::string& name, bool at_start) {
    if (name.rfind(std::to_string(::getpid()) + ".", 0) == 0 && !at_start) return;
    const std::string folder = options_.Spool.Work() + "/" + name;
    const int lock = OpenClaimLock(folder);
    if (lock < 0) return;
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
      Recover(options_, folder, lock);
      return;
    }
    if (options_.Once) {
      ::close(lock);
      return;
    }
    std::thread([options = options_, folder, lock] {
      while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
      }
      Recover(options, folder, lock);
    }).detach();
  }

  static void Recover(const TWorkerOptions& options, const std::string& folder, int lock) {
    auto claim = HeldClaim(folder, lock);
    if (!claim) {
      ::close(lock);
      return;
    }
    const std::string id = claim->Id, modem = claim->Modem;
    const std::string where = RecoverClaim(options.Spool, *claim, options.Rules);
    if (!where.empty()) Report(options.Modem, id + " (claimed on " + modem + "): " + where);
  }

  void ScanOutgoing() {
    for (const std::string& name : Names(options_.Spool.Outgoing())) {
      struct stat info{};
      if (::lstat((options_.Spool.Outgoing() + "/" + name).c_str(), &info) != 0) continue;
      const auto age = AgeOf(info);
      candidates_[name] = {Clock::now() + std::max<Clock::duration>(kSettleTime - age, Clock::duration::zero()),
                           info.st_ino, std::nullopt, false, true};
    }
  }

  // One turn: a call when a message is ready, else a wait for events.
  bool Step() {
    const auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    if (hold_until_ > now) {
      next = hold_until_;
    } else if (const auto name = Oldest(now, next)) {
      Process(*name);
      if (!stopping_) Wait(Clock::now() + kPauseBetweenCalls, true);
      return true;
    }
    if (options_.Once && !Settling(now)) return false;
    Wait(next, false);
    return true;
  }

  // True when a file found at start may still become ready.
  bool Settling(Clock::time_point now) const {
    for (const auto& [name, candidate] : candidates_) {
      if (candidate.ReadyAt > now) return true;
    }
    return false;
  }

  // The oldest queued message that may be taken now; `next` becomes the
  // earliest time another one may.
  std::optional<std::string> Oldest(Clock::time_point now, Clock::time_point& next) {
    std::optional<std::string> oldest;
    timespec oldest_time{LONG_MAX, 0};
    for (auto it = candidates_.begin(); it != candidates_.end();) {
      const std::string path = options_.Spool.Outgoing() + "/" + it->first;
      struct stat info{};
      if (::lstat(path.c_str(), &info) != 0) {
        it = candidates_.erase(it);
        continue;
      }
      TCandidate& candidate = it->second;
      if (S_ISDIR(info.st_mode)) {
        if (!candidate.Read) Report(options_.Modem, it->first + ": a folder in outgoing/, left alone");
        candidate.Read = true;
        candidate.RetryAfter = Clock::time_point::max();
      }
      if (candidate.Inode != info.st_ino) {
        candidate = {candidate.ReadyAt, info.st_ino, std::nullopt, false, candidate.Settle};
      }
      if (candidate.Settle && candidate.ReadyAt <= now) {
        const auto age = AgeOf(info);
        if (age < kSettleTime) candidate.ReadyAt = now + (kSettleTime - age);
      }
      if (!candidate.Read) ReadRetryAfter(path, candidate);
      const Clock::time_point ready = std::max(candidate.ReadyAt, candidate.RetryAfter.value_or(now));
      if (ready > now) {
        next = std::min(next, ready);
      } else if (info.st_mtim.tv_sec < oldest_time.tv_sec ||
                 (info.st_mtim.tv_sec == oldest_time.tv_sec && info.st_mtim.tv_nsec < oldest_time.tv_nsec)) {
        oldest = it->first;
        oldest_time = info.st_mtim;
      }
      ++it;
    }
    return oldest;
  }

  static void ReadRetryAfter(const std::string& path, TCandidate& candidate) {
    candidate.Read = true;
    const auto slash = path.rfind('/');
    const TEntry entry = ReadEntry(path.substr(0, slash), path.substr(slash + 1));
    if (!entry.Bytes) return;
    const TParsed parsed = ParseMessage(*entry.Bytes);
    if (!parsed.Message) return;
    const auto retry = parsed.Message->Header("Retry-After");
    if (!retry) return;
    if (const auto when = ParseIsoTime(*retry)) candidate.RetryAfter = SteadyAt(*when);
  }

  void Process(const std::string& name) {
    candidates_.erase(name);
    std::string reason;
    auto claim = ClaimMessage(options_.Spool, name, options_.Modem, reason);
    if (!claim) {
      if (!reason.empty()) Report(options_.Modem, reason);
      return;
    }
    const TEntry entry = ReadEntry(claim->Folder, "message");
    const TParsed parsed = entry.Bytes ? ParseMessage(*entry.Bytes) : TParsed{std::nullopt, entry.Reason};
    if (!parsed.Message) {
      const std::string id = claim->Id;
      Report(options_.Modem, id + ": " + FileClaim(options_.Spool, *claim, {}, options_.Rules, std::time(nullptr)));
      return;
    }
    const std::optional<int> exit_code = Call(*claim, *parsed.Message);
    if (claim->LockFd < 0) return;
    const TCallOutcome outcome = JudgeCall(ReadCallFiles(claim->Folder, exit_code));
    const std::string id = claim->Id;
    const std::string where = FileClaim(options_.Spool, *claim, outcome, options_.Rules, std::time(nullptr));
    Report(options_.Modem, id + " to " + parsed.Message->Recipient() + ": " + where +
                               (outcome.Cause.empty() ? "" : " (" + outcome.Cause + ")"));
    CountFailure(outcome.Verdict == TVerdict::vRetry);
  }

  // Runs the call and waits for its end; its exit code when it exited. When
  // it could not be started, the message is back in the queue and the claim
  // released.
  std::optional<int> Call(TClaim& claim, const TMessage& message) {
    std::string reason = WriteCallConfiguration(claim, options_.Program);
    if (reason.empty() && !MarkBegun(claim)) reason = "cannot record the call's start: " + SystemText(errno);
    const pid_t child = reason.empty() ? StartCall(claim, options_.Program, message, reason) : -1;
    if (child < 0) {
      // Nothing went out: the message goes back as it was.
      ::unlink((claim.Folder + "/begun").c_str());
      Report(options_.Modem, claim.Id + ": " + reason + "; " + RecoverClaim(options_.Spool, claim, options_.Rules));
      failed_ = true;
      stopping_ = true;
      return std::nullopt;
    }
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(child, &status, WNOHANG);
      if (done == child) break;
      if (done < 0 && errno != EINTR) break;
      pollfd fds[2] = {{signals_, POLLIN, 0}, {watch_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[0].revents & POLLIN) {
        if (ReadSignals() && !asked_call_to_stop_) {
          asked_call_to_stop_ = true;
          ::kill(child, SIGTERM);
        }
      }
      if (fds[1].revents & POLLIN) ReadEvents();
    }
    // Killed by a signal: no exit code tells anything.
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
  }

  void CountFailure(bool passing_failure) {
    failures_in_a_row_ = passing_failure ? failures_in_a_row_ + 1 : 0;
    if (failures_in_a_row_ == 0 || failures_in_a_row_ % kFailuresBeforeHold != 0) return;
    const std::string line = "modem " + options_.Modem + ": " + std::to_string(failures_in_a_row_) +
                             " failed calls in a row; not claiming for " +
                             std::to_string(options_.Rules.RetryDelay) + " s";
    Report(options_.Modem, line);
    WriteSystemLog(TLogLevel::llError, line, "ostrel-queue");
    hold_until_ = Clock::now() + std::chrono::seconds(options_.Rules.RetryDelay);
  }

  // Waits for events until `until`; `pausing`: a stop request ends it too.
  void Wait(Clock::time_point until, bool pausing) {
    while (!stopping_) {
      const auto now = Clock::now();
      if (until != Clock::time_point::max() && now >= until) return;
      int timeout = -1;
      if (until != Clock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
      }
      pollfd fds[2] = {{signals_, POLLIN, 0}, {watch_, POLLIN, 0}};
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
      if ((fds[0].revents & POLLIN) && ReadSignals()) stopping_ = true;
      if (fds[1].revents & POLLIN) {
        ReadEvents();
        if (!pausing) return;
      }
    }
  }

  // True when a stop was asked.
  bool ReadSignals() {
    bool stop = false;
    signalfd_siginfo info{};
    while (::read(signals_, &info, sizeof info) == sizeof info) {
      if (info.ssi_signo != SIGCHLD) stop = true;
    }
    if (stop) stopping_ = true;
    return stop;
  }

  void ReadEvents() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t count = ::read(watch_, buffer, sizeof buffer);
      if (count <= 0) return;
      for (ssize_t at = 0; at < count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          // Events were lost: what the folders hold now is the truth.
          ScanOutgoing();
          for (const std::string& name : Names(options_.Spool.Work())) ClaimSeen(name, false);
          continue;
        }
        if (event->len == 0 || event->name[0] == '.') continue;
        if (event->wd == outgoing_watch_) {
          // A regular file is taken once closed; a link or a FIFO is never
          // written and closed, so its creation is all there is to see.
          if ((event->mask & IN_CREATE) && (event->mask & IN_ISDIR || CreatedRegular(event->name))) continue;
          candidates_[event->name] = {Clock::now(), 0, std::nullopt, false, false};
        } else if (event->wd == work_watch_) {
          ClaimSeen(event->name, false);
        }
      }
    }
  }

  bool CreatedRegular(const char* name) const {
    struct stat info{};
    return ::lstat((options_.Spool.Outgoing() + "/" + name).c_str(), &info) != 0 || S_ISREG(info.st_mode);
  }

  TWorkerOptions options_;
  int signals_ = -1, watch_ = -1, outgoing_watch_ = -1, work_watch_ = -1;
  std::map<std::string, TCandidate> candidates_;
  Clock::time_point hold_until_{};
  int failures_in_a_row_ = 0;
  bool stopping_ = false;
  bool asked_call_to_stop_ = false;
  bool failed_ = false;
};

}  // namespace

int RunWorker(const TWorkerOptions& options) { return TWorker(options).Run(); }

}  // namespace queue
