#include "queue/pg/worker.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>

#include "platform/system/diagnostics.h"
#include "platform/system/system_log.h"
#include "queue/call.h"
#include "queue/health.h"
#include "queue/hook.h"
#include "queue/pg/database_store.h"
#include "queue/pg/reports.h"
#include "queue/pg/store.h"
#include "queue/worker_state.h"

namespace queue::pg {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kFirstReconnect = 1s, kLastReconnect = 32s;
// The staged message names its claim, so that a worker started again can
// file what a call left after its worker died.
constexpr const char* kClaimHeader = "Store-Claim";

class TStoreWorker {
 public:
  explicit TStoreWorker(const TStoreWorkerOptions& options)
      : options_(options),
        local_{options.StateFolder + "/spool"},
        reports_(options.StateFolder + "/reports"),
        store_(options.Url),
        health_(options.Modem, ::getpid(), std::time(nullptr)) {}

  ~TStoreWorker() {
    if (signals_ >= 0) ::close(signals_);
    if (call_) ::close(call_->Process.PidFd);
    if (mask_saved_) ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  int Run() {
    if (std::string reason = Prepare(); !reason.empty()) {
      Report(reason);
      return 1;
    }
    RecoverLocalClaims();
    Connect();
    for (;;) {
      Act();
      Publish();
      if (Finished()) break;
      Wait();
    }
    health_.Stopped(std::time(nullptr));
    Publish();
    return failed_ ? 1 : 0;
  }

 private:
  struct TRunningCall {
    TStoreClaim Stored;
    TClaim Local;
    TCallProcess Process;
  };

  void Report(const std::string& line) const {
    std::cerr << "ostrel-queue " << EscapeForDiagnostic(options_.Modem) << ": " << line << std::endl;
  }
  void Log(TLogLevel level, const std::string& line) const {
    Report(line);
    WriteSystemLog(level, EscapeForDiagnostic(options_.Modem) + ": " + line, "ostrel-queue");
  }

  std::string Prepare() {
    if (options_.HostId.empty()) return "no host id: set HostId= (the machine id is unreadable)";
    for (const std::string& folder : {options_.StateFolder, local_.Root}) {
      if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
        return "cannot make " + folder + ": " + SystemText(errno);
      }
    }
    if (std::string reason = MakeFolders(local_); !reason.empty()) return reason;
    if (std::string reason = state_file_.Open(local_, options_.Modem); !reason.empty()) return reason;
    const TSettingsRead read = ReadSettings(options_.Settings);
    if (!read.Settings) return read.Problem;
    settings_ = *read.Settings;
    // Absolute: the calls run in their claim folders.
    if (!settings_.Program.empty() && settings_.Program[0] != '/') {
      settings_.Program = std::filesystem::absolute(settings_.Program).lexically_normal().string();
    }
    if (::access(settings_.Program.c_str(), X_OK) != 0) {
      return "cannot run " + settings_.Program + ": " + SystemText(errno);
    }
    sigset_t mask;
    sigemptyset(&mask);
    for (const int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, s);
    mask_saved_ = ::sigprocmask(SIG_BLOCK, &mask, &old_mask_) == 0;
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGCHLD, SIG_DFL);
    signals_ = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals_ < 0) return "cannot wait for signals: " + SystemText(errno);
    // Its thread starts with the signals blocked.
    hooks_.emplace(EscapeForDiagnostic(options_.Modem));
    return "";
  }

  TFilingRules Rules() const { return {settings_.RetryDelay, settings_.Attempts}; }

  // SIGHUP: the next claim uses the new values; a call in progress goes on as
  // it began, and never hears of the signal.
  void Reload() {
    const TSettingsRead read = ReadSettings(options_.Settings);
    if (read.Settings) settings_ = *read.Settings;
    Log(read.Settings ? TLogLevel::llInfo : TLogLevel::llError, ReloadLine(read));
  }

  // After a filing: the worker's counts, and the hook.
  void Filed(const TKeptOutcome& kept, const TStoreFiled& filed) {
    const std::string state = filed.State == "queued" ? "retry" : filed.State;
    health_.Filed(state, kept.Outcome.Cause, std::time(nullptr));
    if (settings_.OnFiled.empty() || !hooks_) return;
    hooks_->Run(settings_.OnFiled, {state, kept.Id, filed.Recipient, "", kept.Outcome.Result, kept.Outcome.Cause});
  }

  // Claim folders that workers of this host left: a call that ended with a
  // report is kept for the database; the rest is the store's to decide by
  // the lease (put back when the call had not begun, unknown when it had).
  // Messages staged and never taken are dropped likewise.
  void RecoverLocalClaims() {
    for (const std::string& name : Names(local_.Outgoing())) ::unlink((local_.Outgoing() + "/" + name).c_str());
    for (const std::string& name : Names(local_.Work())) {
      const int lock = TClaim::OpenLock(local_, name);
      if (lock < 0) continue;
      if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        // Its call still runs (its worker died): its report is read at a later start.
        ::close(lock);
        continue;
      }
      auto claim = TClaim::Held(local_, name, lock);
      if (!claim) continue;
      const TCallEnd end = claim->CallEnd(std::nullopt);
      const auto number = claim->Message() ? claim->Message()->Header(kClaimHeader) : std::nullopt;
      if (end.Report && number && number->find_first_not_of("0123456789") == std::string::npos) {
        const TKeptOutcome kept{claim->Id(), std::stoll(*number), JudgeCall(end)};
        if (std::string reason = reports_.Keep(kept); !reason.empty()) {
          Report("cannot keep the outcome of " + claim->Id() + ": " + reason);
        }
      }
      claim->Discard();
    }
  }

  void Connect() {
    const std::string reason = store_.Connect();
    std::string listening = reason.empty() ? store_.Listen() : reason;
    if (listening.empty()) {
      // Held while connected, so that status reads a worker without it as stopped.
      TResult locked = store_.Connection().Exec(kWorkerLockSql, {options_.HostId, options_.Modem});
      if (!locked.Ok()) listening = locked.Error();
    }
    if (!listening.empty()) {
      Lost(listening);
      return;
    }
    if (unreachable_) Log(TLogLevel::llInfo, "store reached again");
    unreachable_ = false;
    store_error_.clear();
    reconnect_delay_ = kFirstReconnect;
    look_ = true;  // once, for what was queued while it was away
  }

  void Lost(const std::string& reason) {
    if (!unreachable_) Log(TLogLevel::llError, "store unreachable, claiming nothing until it is back: " + reason);
    unreachable_ = true;
    store_error_ = reason;
    unreachable_since_ = unreachable_since_ ? unreachable_since_ : std::time(nullptr);
    reconnect_at_ = Clock::now() + reconnect_delay_;
    reconnect_delay_ = std::min(reconnect_delay_ * 2, std::chrono::duration_cast<Clock::duration>(kLastReconnect));
    if (options_.Once && !call_) {
      failed_ = true;
      stopping_ = true;
    }
  }

  bool Reachable() {
    if (store_.Connected()) return true;
    if (!unreachable_) Lost(store_.Connection().Error());
    return false;
  }

  void Act() {
    deadline_ = Clock::time_point::max();
    if (unreachable_ && !stopping_) {
      if (Clock::now() >= reconnect_at_) Connect();
      if (unreachable_) {
        deadline_ = reconnect_at_;
        return;
      }
    }
    if (unreachable_) return;
    FilePending();
    if (call_) {
      RenewWhenDue();
      return;
    }
    if (stopping_) return;
    if (look_) ClaimAndCall();
    if (unreachable_) return;
    const auto next = store_.NextDeadline();
    if (next) deadline_ = std::min(deadline_, Clock::now() + std::chrono::milliseconds(*next + 5));
  }

  // Outcomes kept on this host that the database does not have yet.
  void FilePending() {
    for (const TKeptOutcome& kept : reports_.Pending()) {
      const TStoreFiled filed = store_.File(kept.Id, kept.Claim, kept.Outcome, Rules());
      if (!filed.Done && !filed.Fenced) {
        Reachable();
        return;
      }
      reports_.Forget(kept.Id, kept.Claim);
      if (filed.Fenced) {
        Report(kept.Id + ": the outcome of claim " + std::to_string(kept.Claim) +
               " is not filed: the message no longer holds that claim");
      } else {
        // The call just ended has its line already; an outcome kept earlier says when it is filed.
        if (filed.ReplacedUnknown || kept.Id != just_kept_) {
          Report(kept.Id + " (claim " + std::to_string(kept.Claim) + "): filed " + filed.State +
                 (filed.ReplacedUnknown ? ", replacing the unknown its lease's end had filed" : ""));
        }
        Filed(kept, filed);
      }
    }
  }

  void ClaimAndCall() {
    std::string error;
    auto stored = store_.ClaimNext({options_.HostId, options_.Modem, ::getpid()}, options_.LeaseSeconds, error);
    if (!stored) {
      look_ = false;
      if (!error.empty() && Reachable()) Report(error);
      if (options_.Once && error.empty()) stopping_ = true;
      return;
    }
    BeginCall(std::move(*stored));
  }

  void BeginCall(TStoreClaim stored) {
    TMessage staged = stored.Message;
    staged.SetHeader(kClaimHeader, std::to_string(stored.Number));
    std::string reason = WriteDurably(local_.Outgoing(), stored.Id, FormatMessage(staged));
    std::optional<TClaim> local;
    if (reason.empty()) local = TClaim::Take(local_, stored.Id, options_.Modem, SystemClock(), reason);
    if (!local) {
      if (reason.empty()) reason = "the staged message was not taken";
      ::unlink((local_.Outgoing() + "/" + stored.Id).c_str());
      Log(TLogLevel::llError, stored.Id + ": " + reason + "; the store puts it back once its lease runs out");
      stopping_ = options_.Once;
      return;
    }
    if (reason = WriteCallConfiguration(*local, settings_.Program); !reason.empty()) {
      Undo(std::move(*local), stored.Id, reason);
      return;
    }
    // Committed before the dial: from here on, a lost lease makes it unknown.
    if (!store_.BeginCall(stored, options_.LeaseSeconds)) {
      Undo(std::move(*local), stored.Id, Reachable() ? "the claim was lost before its call" : store_error_);
      return;
    }
    if (reason = local->MarkBegun(SystemClock()); reason.empty()) {
      const TCallProcess process = StartCall(*local, settings_.Program, reason);
      if (process.Pid >= 0) {
        health_.CallBegun(stored.Id, std::time(nullptr));
        renew_at_ = Clock::now() + std::chrono::seconds(options_.RenewSeconds);
        call_.emplace(TRunningCall{std::move(stored), std::move(*local), process});
        return;
      }
    }
    // The call did not start: nothing went out.
    const TKeptOutcome kept{stored.Id, stored.Number, {TVerdict::vRetry, "", reason, {}}};
    local->Discard();
    KeepAndFile(kept, stored.Message.Recipient());
  }

  void Undo(TClaim local, const std::string& id, const std::string& reason) {
    local.Discard();
    Report(id + ": not called (" + reason + ")");
  }

  void RenewWhenDue() {
    if (Clock::now() >= renew_at_) {
      // A renewal that fails changes nothing for the call: its outcome is
      // kept and filed (or refused by its claim number) at its end.
      if (!store_.Renew(call_->Stored, options_.LeaseSeconds) && Reachable()) {
        Report(call_->Stored.Id + ": the lease was not renewed (the claim is no longer held)");
      }
      renew_at_ = Clock::now() + std::chrono::seconds(options_.RenewSeconds);
    }
    deadline_ = std::min(deadline_, renew_at_);
  }

  void CallEnded() {
    int status = 0;
    while (::waitpid(call_->Process.Pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(call_->Process.PidFd);
    const std::optional<int> exit_code = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    TRunningCall call = std::move(*call_);
    call_.reset();
    const TKeptOutcome kept{call.Stored.Id, call.Stored.Number, JudgeCall(call.Local.CallEnd(exit_code))};
    call.Local.Discard();
    KeepAndFile(kept, call.Stored.Message.Recipient());
    look_ = true;
  }

  // Kept on this host first, so that a database out of reach loses nothing.
  void KeepAndFile(const TKeptOutcome& kept, const std::string& recipient) {
    if (std::string reason = reports_.Keep(kept); !reason.empty()) {
      Log(TLogLevel::llError, kept.Id + ": cannot keep the outcome on this host: " + reason);
    }
    std::string line = kept.Id + " to " + recipient + ": " + VerdictName(kept.Outcome.Verdict);
    if (!kept.Outcome.Cause.empty()) line += " (" + kept.Outcome.Cause + ")";
    Report(line);
    just_kept_ = kept.Id;
    if (Reachable()) FilePending();
    just_kept_.clear();
    if (unreachable_) Report(kept.Id + ": outcome kept on this host until the store is back");
  }

  void Publish() {
    TWorkerState state = health_.State();
    if (unreachable_) {
      if (!call_) state.State = "store-unreachable";
      state.LastError = "store unreachable: " + store_error_;
      if (!call_) state.Since = IsoTime(unreachable_since_);
    }
    if (published_ && *published_ == state) return;
    if (std::string reason = state_file_.Write(state); !reason.empty()) {
      Report("cannot write the worker's state: " + reason);  // for those who look; the work goes on
    }
    if (!unreachable_) PublishInStore(state);
    published_ = state;
  }

  void PublishInStore(const TWorkerState& state) {
    TResult written = store_.Connection().Exec(
        "INSERT INTO ostrel_workers (host, device, state, since, message_id, last_error, pid, started, sent, failed, "
        "unknown, expired, retried, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, now()) "
        "ON CONFLICT (host, device) DO UPDATE SET state = $3, since = $4, message_id = $5, last_error = $6, "
        "pid = $7, started = $8, sent = $9, failed = $10, unknown = $11, expired = $12, retried = $13, "
        "updated_at = now()",
        {options_.HostId, options_.Modem, state.State, state.Since, state.MessageId, state.LastError,
         std::to_string(state.Pid), state.Started, std::to_string(state.Sent), std::to_string(state.Failed),
         std::to_string(state.Unknown), std::to_string(state.Expired), std::to_string(state.Retried)});
    if (!written.Ok()) Report("cannot write the worker's state in the store: " + written.Error());
  }

  bool Finished() const { return !call_ && stopping_; }

  void Wait() {
    if (!unreachable_ && !call_ && !stopping_) {
      // A notification that came during a statement is already read: the
      // socket would not show it again.
      bool alive = true;
      if (store_.WaitForQueued(0, alive)) {
        look_ = true;
        return;
      }
      if (!alive) {
        Lost(store_.Connection().Error());
        return;
      }
    }
    const int pg = unreachable_ ? -1 : store_.Connection().Socket();
    pollfd fds[] = {{signals_, POLLIN, 0}, {call_ ? call_->Process.PidFd : -1, POLLIN, 0}, {pg, POLLIN, 0}};
    int timeout = -1;
    if (deadline_ != Clock::time_point::max()) {
      timeout = static_cast<int>(std::max<long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count()));
    }
    if (::poll(fds, 3, timeout) < 0) {
      if (errno == EINTR) return;
      Report("cannot wait for events: " + SystemText(errno));
      failed_ = true;
      stopping_ = true;
      return;
    }
    if (fds[0].revents & POLLIN) ReadSignals();
    if (call_ && (fds[1].revents & POLLIN)) CallEnded();
    if (pg >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      bool alive = true;
      if (store_.WaitForQueued(0, alive)) look_ = true;
      if (!alive) Lost(store_.Connection().Error());
    }
    // A deadline passed: a lease ran out or a retry came due somewhere.
    if (!call_ && deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) look_ = true;
  }

  void ReadSignals() {
    signalfd_siginfo info{};
    while (::read(signals_, &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGHUP) {
        Reload();
        continue;
      }
      stopping_ = true;
      if (call_) ::kill(call_->Process.Pid, SIGTERM);  // it ends by its own rules, filed by its report
    }
  }

  TStoreWorkerOptions options_;
  TSpool local_;
  TReportFolder reports_;
  TPgStore store_;
  TWorkerHealth health_;
  TWorkerStateFile state_file_;
  std::optional<TWorkerState> published_;
  std::optional<TRunningCall> call_;
  sigset_t old_mask_{};
  bool mask_saved_ = false;
  int signals_ = -1;
  bool unreachable_ = false, look_ = true, stopping_ = false, failed_ = false;
  std::string store_error_;
  std::string just_kept_;  // the outcome KeepAndFile files now
  std::time_t unreachable_since_ = 0;
  Clock::duration reconnect_delay_ = kFirstReconnect;
  Clock::time_point reconnect_at_{}, renew_at_{}, deadline_ = Clock::time_point::max();
  TQueueSettings settings_;
  std::optional<THookRunner> hooks_;  // last: its end waits for the hooks due
};

}  // namespace

int RunStoreWorker(const TStoreWorkerOptions& options) { return TStoreWorker(options).Run(); }

}  // namespace queue::pg
