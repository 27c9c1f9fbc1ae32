#include "queue/worker.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <vector>

#include "platform/system/diagnostics.h"
#include "platform/system/system_log.h"
#include "queue/call.h"
#include "queue/candidates.h"
#include "queue/device.h"
#include "queue/health.h"
#include "queue/hook.h"
#include "queue/lock_waiters.h"
#include "queue/schedule.h"
#include "queue/worker_state.h"

namespace queue {

namespace {

// Between two calls of one worker: the modem hung up when the call's end
// dropped DTR, and the next call waits a second before it opens the port;
// this pause only lets the line settle.
constexpr auto kPauseBetweenCalls = std::chrono::milliseconds(250);
// A spool that could not be worked (full, read-only) is tried again after this.
constexpr auto kSpoolRetry = std::chrono::seconds(30);
constexpr int kFailuresBeforeRest = 5;

// The device a modem's name leads to, to know a claim of the same modem under
// another name.
std::string DeviceOf(const std::string& modem) {
  char* resolved = ::realpath(modem.c_str(), nullptr);
  if (!resolved) return modem;
  std::string device = resolved;
  std::free(resolved);
  return device;
}

std::string Listed(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

class TWorker {
 public:
  explicit TWorker(const TWorkerOptions& options)
      : options_(options),
        clock_(options.Clock ? *options.Clock : SystemClock()),
        candidates_(options.Spool, clock_, [this](const std::string& line) { Report(line); }),
        health_(options.Modem, ::getpid(), clock_.WallSeconds()),
        defaults_{options.Rules.RetryDelay, options.Rules.Attempts, options.OnFiled, options.Program} {
    if (!options_.LookAtDevice) options_.LookAtDevice = DeviceProblem;
  }

  ~TWorker() {
    for (const int fd : {signals_, watch_}) {
      if (fd >= 0) ::close(fd);
    }
    if (call_) ::close(call_->Process.PidFd);
    if (mask_saved_) ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  int Run() {
    if (std::string reason = Prepare(); !reason.empty()) {
      Report(reason);
      return 1;
    }
    RecoverAtStart();
    candidates_.Scan();
    for (;;) {
      Act();
      Publish();
      if (Finished()) break;
      WaitForEvents();
    }
    health_.Stopped(clock_.WallSeconds());
    Publish();
    return failed_ ? 1 : 0;
  }

 private:
  struct TRunningCall {
    TClaim Claim;
    TCallProcess Process;
    bool AskedToStop = false;
  };
  // A claim whose filing failed: held, and filed again later.
  struct TUnfiled {
    TClaim Claim;
    std::optional<TCallOutcome> Outcome;  // nothing: filed by what its folder holds
  };

  // The one writer of the worker's lines.
  void Report(const std::string& line) const {
    std::cerr << "ostrel-queue " << EscapeForDiagnostic(options_.Modem) << ": " << line << std::endl;
  }

  // A line for the system log too, English whatever the locale.
  void Log(TLogLevel level, const std::string& line) const {
    Report(line);
    WriteSystemLog(level, EscapeForDiagnostic(options_.Modem) + ": " + line, "ostrel-queue");
  }

  // The configuration's values over the defaults, the command line's over them.
  TSettingsRead ReadConfiguration() {
    TSettingsRead read =
        ReadSettings({defaults_, options_.ConfigPath, options_.ConfigRequired, options_.CommandLine});
    if (!read.Settings) return read;
    options_.Rules.RetryDelay = read.Settings->RetryDelay;
    options_.Rules.Attempts = read.Settings->Attempts;
    options_.OnFiled = read.Settings->OnFiled;
    options_.Program = read.Settings->Program;
    return read;
  }

  // SIGHUP: the next claim uses the new values; a call in progress goes on as
  // it began, and never hears of the signal.
  void Reload() {
    const TSettingsRead read = ReadConfiguration();
    Log(read.Settings ? TLogLevel::llInfo : TLogLevel::llError, ReloadLine(read));
  }

  // The worker's state where status and check read it, when it changed.
  void Publish() {
    if (published_ && *published_ == health_.State()) return;
    if (std::string reason = state_file_.Write(health_.State()); !reason.empty()) {
      // The state is for those who look; the work goes on without it.
      Report("cannot write the worker's state: " + reason);
    }
    published_ = health_.State();
  }

  // The device looked at when due: while it is missing, nothing is claimed.
  void LookAtDevice(TClock::TTime now) {
    if (now >= next_look_) {
      const auto line = health_.DeviceLooked(options_.LookAtDevice(options_.Modem), clock_.WallSeconds());
      if (line) Log(health_.HasDevice() ? TLogLevel::llInfo : TLogLevel::llError, *line);
      next_look_ = now + std::chrono::seconds(health_.HasDevice() ? TWorkerHealth::kLookWhileIdle
                                                                  : TWorkerHealth::kLookWhileMissing);
    }
    if (!options_.Once || !health_.HasDevice()) deadline_ = std::min(deadline_, next_look_);
  }

  // After a filing: the worker's counts, and the hook.
  void Filed(const TFiled& filed, const std::string& recipient, const std::string& result,
             const std::string& cause) {
    if (!filed.Done || filed.State.empty()) return;
    health_.Filed(filed.State, cause, clock_.WallSeconds());
    if (options_.OnFiled.empty() || !hooks_) return;
    hooks_->Run(options_.OnFiled, {filed.State, filed.Id, recipient, filed.File, result, cause});
  }

  // A filing whose message the worker no longer holds: what the filed file says.
  void FiledAsRead(const TFiled& filed) {
    if (!filed.Done || filed.State.empty()) return;
    const auto slash = filed.File.rfind('/');
    const TEntry entry = ReadEntry(filed.File.substr(0, slash), filed.File.substr(slash + 1));
    const TParsed parsed = entry.Bytes ? ParseMessage(*entry.Bytes) : TParsed{};
    const TMessage message = parsed.Message.value_or(TMessage{});
    Filed(filed, message.Recipient(), message.Header("Result").value_or(""), message.Header("Cause").value_or(""));
  }

  std::string Prepare() {
    if (std::string reason = MakeFolders(options_.Spool); !reason.empty()) return reason;
    if (const TSettingsRead read = ReadConfiguration(); !read.Settings) return read.Problem;
    if (std::string reason = state_file_.Open(options_.Spool, options_.Modem); !reason.empty()) return reason;
    // Absolute: the calls run in their claim folders.
    if (!options_.Program.empty() && options_.Program[0] != '/') {
      options_.Program = std::filesystem::absolute(options_.Program).lexically_normal().string();
    }
    if (::access(options_.Program.c_str(), X_OK) != 0) {
      return "cannot run " + options_.Program + ": " + SystemText(errno);
    }
    sigset_t mask;
    sigemptyset(&mask);
    for (const int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, s);
    // Blocked before any thread starts, so that only the descriptor sees them.
    mask_saved_ = ::sigprocmask(SIG_BLOCK, &mask, &old_mask_) == 0;
    ::signal(SIGPIPE, SIG_IGN);
    // An ignored SIGCHLD, inherited, would reap the calls before their exit
    // status is read.
    ::signal(SIGCHLD, SIG_DFL);
    signals_ = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    // Its thread starts with the signals blocked, as the lock waiters' do.
    hooks_.emplace(EscapeForDiagnostic(options_.Modem));
    watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (signals_ < 0 || watch_ < 0 || waiters_.Fd() < 0) return "cannot wait for events: " + SystemText(errno);
    outgoing_watch_ = ::inotify_add_watch(watch_, options_.Spool.Outgoing().c_str(),
                                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR);
    work_watch_ = ::inotify_add_watch(watch_, options_.Spool.Work().c_str(), IN_MOVED_TO | IN_ONLYDIR);
    if (outgoing_watch_ < 0 || work_watch_ < 0) return "cannot watch the spool: " + SystemText(errno);
    return "";
  }

  // Claims left by workers that are gone, and the calls they left running.
  void RecoverAtStart() {
    for (const std::string& name : Names(options_.Spool.Work())) ClaimSeen(name, true);
    TClaim::RemoveStaleDrafts(options_.Spool);
  }

  bool SameModem(const std::string& modem) const {
    return modem == options_.Modem || DeviceOf(modem) == DeviceOf(options_.Modem);
  }

  // A claim folder: filed now when nobody holds it; otherwise a thread waits on
  // its lock and hands it over when its holders (a worker and its call, or a
  // call alone) have all ended. A live claim of this worker's own modem (its
  // call that outlived a worker before it) holds every new call back.
  void ClaimSeen(const std::string& name, bool at_start) {
    if ((!at_start && TClaim::Ours(name)) || waiting_.count(name)) return;
    const int lock = TClaim::OpenLock(options_.Spool, name);
    if (lock < 0) return;
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
      RecoverHeld(name, lock);
      return;
    }
    const bool own_modem = SameModem(TClaim::Describe(options_.Spool, name).Modem);
    if (options_.Once && !own_modem) {
      ::close(lock);
      return;
    }
    waiting_.insert(name);
    if (own_modem) own_modem_busy_.insert(name);
    waiters_.Wait(name, lock);
  }

  void RecoverHeld(const std::string& name, int lock) {
    auto claim = TClaim::Held(options_.Spool, name, lock);
    if (!claim) return;
    const std::string id = claim->Id(), modem = claim->Modem();
    const TFiled filed = claim->Recover(options_.Rules, clock_);
    if (!filed.Where.empty()) Report(id + " (claimed on " + EscapeForDiagnostic(modem) + "): " + filed.Where);
    if (!filed.Done) KeepUnfiled(std::move(*claim), std::nullopt);
    FiledAsRead(filed);
  }

  void KeepUnfiled(TClaim claim, std::optional<TCallOutcome> outcome) {
    if (unfiled_.empty()) unfiled_retry_at_ = clock_.Now() + kSpoolRetry;
    unfiled_.push_back({std::move(claim), std::move(outcome)});
    SpoolFailed();
  }

  // The spool could not be worked: tried again later, since the cause may
  // pass (space freed, a file system mounted again); --once ends, failed.
  void SpoolFailed() {
    hold_until_ = std::max(hold_until_, clock_.Now() + kSpoolRetry);
    if (!options_.Once) return;
    failed_ = true;
    stopping_ = true;
  }

  // One turn: the claims to file again, then a call when one may begin.
  void Act() {
    const auto now = clock_.Now();
    deadline_ = TClock::kNever;
    ready_ = false;
    FileAgain(now);
    if (call_ || stopping_ || !own_modem_busy_.empty()) return;
    LookAtDevice(now);
    if (!health_.HasDevice()) return;
    if (rest_until_ <= now) health_.Rested(clock_.WallSeconds());
    if (pause_until_ > now) {
      ready_ = true;
      deadline_ = std::min(deadline_, pause_until_);
      return;
    }
    if (hold_until_ > now) {
      deadline_ = std::min(deadline_, hold_until_);
      return;
    }
    TClock::TTime next = TClock::kNever;
    const auto name = candidates_.Next(now, next);
    deadline_ = std::min(deadline_, next);
    if (!name) {
      ready_ = candidates_.Settling(now);
      return;
    }
    ready_ = true;
    deadline_ = now;
    Take(*name);
  }

  bool Finished() const {
    if (call_) return false;
    if (stopping_) return true;
    return options_.Once && !ready_ && own_modem_busy_.empty();
  }

  void FileAgain(TClock::TTime now) {
    if (unfiled_.empty()) return;
    if (unfiled_retry_at_ <= now) {
      std::vector<TUnfiled> still;
      for (auto& unfiled : unfiled_) {
        const std::string id = unfiled.Claim.Id();
        const TFiled filed = unfiled.Outcome ? unfiled.Claim.File(*unfiled.Outcome, options_.Rules, clock_)
                                             : unfiled.Claim.Recover(options_.Rules, clock_);
        if (!filed.Where.empty()) Report(id + ": " + filed.Where);
        FiledAsRead(filed);
        if (!filed.Done) still.push_back(std::move(unfiled));
      }
      unfiled_ = std::move(still);
      unfiled_retry_at_ = now + kSpoolRetry;
    }
    if (!unfiled_.empty()) deadline_ = std::min(deadline_, unfiled_retry_at_);
  }

  void Take(const std::string& name) {
    std::string reason;
    auto claim = TClaim::Take(options_.Spool, name, options_.Modem, clock_, reason);
    if (!claim) {
      if (reason.empty()) {
        candidates_.Forget(name);
        return;
      }
      Report(reason);
      SpoolFailed();
      return;
    }
    candidates_.Forget(name);
    if (claim->Id() != name) Report(HeaderValue(name) + ": a name that is no id, taken as " + claim->Id());
    if (!claim->Message()) {
      // A file that is no message: refused, no call made, no pause.
      const std::string id = claim->Id();
      const TFiled filed = claim->File({}, options_.Rules, clock_);
      Report(id + ": " + filed.Where);
      FiledAsRead(filed);
      if (!filed.Done) KeepUnfiled(std::move(*claim), TCallOutcome{});
      return;
    }
    if (const auto outcome = NotToDial(*claim->Message())) {
      // Filed without a call: no pause either.
      const std::string id = claim->Id(), recipient = claim->Message()->Recipient();
      const TFiled filed = claim->File(*outcome, options_.Rules, clock_);
      Report(id + " to " + recipient + ": " + filed.Where + " (" + outcome->Cause + ")");
      Filed(filed, recipient, "", outcome->Cause);
      if (!filed.Done) KeepUnfiled(std::move(*claim), *outcome);
      return;
    }
    BeginCall(std::move(*claim));
  }

  // A message that is not to be dialled: its expiry passed, or its schedule
  // does not read.
  std::optional<TCallOutcome> NotToDial(const TMessage& message) const {
    const TSchedule schedule = ScheduleOf(message);
    if (!schedule.Refusal.empty()) return TCallOutcome{TVerdict::vFailed, "", schedule.Refusal, {}};
    if (Expired(schedule, clock_.WallSeconds())) {
      return TCallOutcome{TVerdict::vExpired, "", "it expired at " + IsoTime(*schedule.Expires) + ", before a call", {}};
    }
    return std::nullopt;
  }

  void BeginCall(TClaim claim) {
    std::string reason = WriteCallConfiguration(claim, options_.Program);
    if (reason.empty()) reason = claim.MarkBegun(clock_);
    const TCallProcess process = reason.empty() ? StartCall(claim, options_.Program, reason) : TCallProcess{};
    if (process.Pid < 0) {
      // Nothing went out: the message goes back as it was.
      const std::string id = claim.Id();
      const TFiled undone = claim.Undo();
      Report(id + ": " + reason + "; " + undone.Where);
      if (undone.Done) {
        SpoolFailed();
      } else {
        KeepUnfiled(std::move(claim), std::nullopt);
      }
      return;
    }
    health_.CallBegun(claim.Id(), clock_.WallSeconds());
    call_.emplace(TRunningCall{std::move(claim), process});
  }

  void CallEnded() {
    int status = 0;
    pid_t ended = -1;
    do {
      ended = ::waitpid(call_->Process.Pid, &status, 0);
    } while (ended < 0 && errno == EINTR);
    ::close(call_->Process.PidFd);
    // Killed by a signal, or its status lost: no exit status tells anything.
    const std::optional<int> exit_code =
        ended == call_->Process.Pid && WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    TClaim claim = std::move(call_->Claim);
    call_.reset();
    const TCallOutcome outcome = JudgeCall(claim.CallEnd(exit_code));
    const std::string id = claim.Id(), recipient = claim.Message()->Recipient();
    const TFiled filed = claim.File(outcome, options_.Rules, clock_);
    std::string line = id + " to " + recipient + ": " + filed.Where;
    if (!outcome.Warnings.empty()) line += ", with warnings: " + Listed(outcome.Warnings);
    if (!outcome.Cause.empty()) line += " (" + outcome.Cause + ")";
    Report(line);
    Filed(filed, recipient, outcome.Result, outcome.Cause);
    if (!filed.Done) KeepUnfiled(std::move(claim), outcome);
    CountFailure(outcome.Verdict == TVerdict::vRetry);
    pause_until_ = clock_.Now() + kPauseBetweenCalls;
  }

  // Five passing failures in a row: the modem rests, so that others take the queue.
  void CountFailure(bool passing_failure) {
    failures_in_a_row_ = passing_failure ? failures_in_a_row_ + 1 : 0;
    if (failures_in_a_row_ == 0 || failures_in_a_row_ % kFailuresBeforeRest != 0) return;
    const std::string line = "modem " + EscapeForDiagnostic(options_.Modem) + ": " +
                             std::to_string(failures_in_a_row_) + " failed calls in a row; not claiming for " +
                             std::to_string(options_.Rules.RetryDelay) + " s";
    Report(line);
    WriteSystemLog(TLogLevel::llError, line, "ostrel-queue");
    rest_until_ = clock_.Now() + std::chrono::seconds(options_.Rules.RetryDelay);
    hold_until_ = std::max(hold_until_, rest_until_);
    health_.Resting(clock_.WallSeconds() + options_.Rules.RetryDelay, failures_in_a_row_, clock_.WallSeconds());
  }

  void Stop() {
    stopping_ = true;
    // The call ends by its own rules, and is filed by its report.
    if (call_ && !call_->AskedToStop) {
      call_->AskedToStop = true;
      ::kill(call_->Process.Pid, SIGTERM);
    }
  }

  void OnSignal(int signal) {
    switch (signal) {
      case SIGTERM:
      case SIGINT:
        Stop();
        break;
      case SIGHUP:
        Reload();
        break;
      default:
        break;
    }
  }

  // The one wait: signals, the spool's events, claims whose locks were taken
  // and the running call's end, up to the next deadline.
  void WaitForEvents() {
    pollfd fds[] = {{signals_, POLLIN, 0},
                    {watch_, POLLIN, 0},
                    {waiters_.Fd(), POLLIN, 0},
                    {call_ ? call_->Process.PidFd : -1, POLLIN, 0}};
    if (clock_.Wait(fds, 4, deadline_) < 0) {
      if (errno == EINTR) return;
      Report("cannot wait for events: " + SystemText(errno));
      failed_ = true;
      Stop();
      return;
    }
    if (fds[0].revents & POLLIN) ReadSignals();
    if (fds[1].revents & POLLIN) ReadEvents();
    if (fds[2].revents & POLLIN) TakeHeldClaims();
    if (call_ && (fds[3].revents & POLLIN)) CallEnded();
  }

  void ReadSignals() {
    signalfd_siginfo info{};
    while (::read(signals_, &info, sizeof info) == sizeof info) OnSignal(static_cast<int>(info.ssi_signo));
  }

  void TakeHeldClaims() {
    for (const auto& held : waiters_.Take()) {
      waiting_.erase(held.Name);
      own_modem_busy_.erase(held.Name);
      RecoverHeld(held.Name, held.LockFd);
    }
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
          candidates_.Scan();
          for (const std::string& name : Names(options_.Spool.Work())) ClaimSeen(name, false);
          continue;
        }
        if (event->len == 0 || event->name[0] == '.') continue;
        if (event->wd == outgoing_watch_) {
          // A regular file is taken once closed; a link or a FIFO is never
          // written and closed, so its creation is all there is to see.
          if ((event->mask & IN_CREATE) && (event->mask & IN_ISDIR || CreatedRegular(event->name))) continue;
          candidates_.Seen(event->name);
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
  TClock& clock_;
  TCandidates candidates_;
  TLockWaiters waiters_;
  sigset_t old_mask_{};
  bool mask_saved_ = false;
  int signals_ = -1, watch_ = -1, outgoing_watch_ = -1, work_watch_ = -1;
  std::optional<TRunningCall> call_;
  std::vector<TUnfiled> unfiled_;
  TClock::TTime unfiled_retry_at_{};
  std::set<std::string> waiting_;         // claims whose locks a thread waits for
  std::set<std::string> own_modem_busy_;  // of those, the live claims of this modem
  TClock::TTime deadline_ = TClock::kNever;
  TClock::TTime pause_until_{}, hold_until_{}, rest_until_{}, next_look_{};
  TWorkerHealth health_;
  TWorkerStateFile state_file_;
  std::optional<TWorkerState> published_;
  TQueueSettings defaults_;
  std::optional<THookRunner> hooks_;  // last: its end waits for the hooks due
  int failures_in_a_row_ = 0;
  bool ready_ = false;  // a message may be taken now or soon
  bool stopping_ = false;
  bool failed_ = false;
};

}  // namespace

int RunWorker(const TWorkerOptions& options) { return TWorker(options).Run(); }

}  // namespace queue
