/*
 * Runs the hook programs from one thread and logs how each ended. Run puts a hook in waiting_ and
 * wakes the loop through an eventfd; the loop starts up to kMostAtOnce of them, then polls the
 * eventfd, the processes' pidfds and their error pipes, with the nearest deadline as its timeout.
 * mutex_ guards waiting_ and stopping_, while running_ belongs to the loop's thread and needs no
 * lock. The destructor sets stopping_, wakes the loop and joins it, and the loop returns once both
 * lists are empty.
 */
#include "queue/hook.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/system/diagnostics.h"
#include "platform/system/system_log.h"
#include "queue/spool.h"

extern char** environ;

namespace queue {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLongestErrorLine = 300;

// The variables the hook is given; the worker's own of those names are left out.
constexpr const char* kNames[] = {"OSTREL_STATE", "OSTREL_ID", "OSTREL_RECIPIENT",
                                  "OSTREL_FILE", "OSTREL_RESULT", "OSTREL_CAUSE"};

// The '=' must follow the name at once: "OSTREL_ID=7" matches, "OSTREL_IDS=7" does not. An entry
// left in beside the hook's own would give the program two values for one name.
bool OursToSet(std::string_view entry) {
  for (const char* name : kNames) {
    if (entry.starts_with(name) && entry.size() > std::string_view(name).size() &&
        entry[std::string_view(name).size()] == '=') {
      return true;
    }
  }
  return false;
}

void Wake(int eventfd) {
  const uint64_t one = 1;
  // An eventfd's counter fails to grow only at its maximum, when it is readable anyway.
  [[maybe_unused]] const ssize_t written = ::write(eventfd, &one, sizeof one);
}

std::string EndOf(int status, const std::string& killed) {
  // Asked first, as the status of a killed hook would say "ended by signal 9" and not that its
  // time had run out.
  if (!killed.empty()) return killed;
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

}  // namespace

std::vector<std::string> HookEnvironment(const THookEvent& event) {
  // In the order of kNames: the two arrays are paired by index, so a name added there needs its
  // value at the same place here.
  const std::string* values[] = {&event.State, &event.Id, &event.Recipient,
                                 &event.File, &event.Result, &event.Cause};
  std::vector<std::string> entries;
  for (size_t i = 0; i < std::size(kNames); ++i) {
    entries.push_back(std::string(kNames[i]) + "=" + EscapeForDiagnostic(*values[i]));
  }
  return entries;
}

THookRunner::THookRunner(std::string modem, TLog log) : modem_(std::move(modem)), log_(std::move(log)) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Loop(); });
}

THookRunner::~THookRunner() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  Wake(wake_);
  thread_.join();
  ::close(wake_);
}

void THookRunner::Run(const std::string& program, THookEvent event) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back({program, std::move(event)});
  }
  Wake(wake_);
}

void THookRunner::Say(bool failed, const std::string& line) {
  const std::string whole = modem_ + ": " + line;
  if (log_) {
    log_(failed, whole);
  } else {
    WriteSystemLog(failed ? TLogLevel::llError : TLogLevel::llInfo, whole, "ostrel-queue");
  }
}

bool THookRunner::Start(TPending hook) {
  const std::string about = "hook " + EscapeForDiagnostic(hook.Program) + " for " +
                            EscapeForDiagnostic(hook.Event.Id) + " (" + hook.Event.State + ")";
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (!OursToSet(*entry)) environment.emplace_back(*entry);
  }
  for (auto& entry : HookEnvironment(hook.Event)) environment.push_back(std::move(entry));
  std::vector<char*> envp;
  // The pointers lead into the strings of environment, so they are taken once it is complete: a
  // later push_back could move the strings and leave them dangling.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = hook.Program;
  char* argv[] = {path.data(), nullptr};

  int errors[2];
  // Non-blocking, so ReadErrors can empty the pipe and return; close-on-exec, so other programs
  // started meanwhile do not hold its ends open. The dup2 below drops that mark on the hook's
  // standard error.
  if (::pipe2(errors, O_CLOEXEC | O_NONBLOCK) != 0) {
    Say(true, about + ": not run: cannot make a pipe: " + SystemText(errno));
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  // Blocked and ignored signals pass through an exec; the empty mask and the defaults keep the
  // worker's own handling of these from reaching the hook.
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 makes the hook the leader of a new group numbered as its pid, which lets Loop kill it
  // together with its children by -Pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int failure = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(errors[1]);
  if (failure != 0) {
    ::close(errors[0]);
    Say(true, about + ": not run: " + SystemText(failure));
    return false;
  }
  TRunning running{std::move(hook), pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)), errors[0], "", false, "", Clock::now() + kLongest};
  running_.push_back(std::move(running));
  return true;
}

void THookRunner::StartWaiting() {
  for (;;) {
    TPending next;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (waiting_.empty() || running_.size() >= kMostAtOnce) return;
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // Outside the lock, so Run does not wait for a spawn. A hook that fails to start takes no
    // place in running_, and the next one is tried at once.
    Start(std::move(next));
  }
}

void THookRunner::ReadErrors(TRunning& running) {
  char chunk[4096];
  for (;;) {
    const ssize_t count = ::read(running.Errors, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      // The end of its output, or nothing more for now.
      if (count == 0) {
        ::close(running.Errors);
        running.Errors = -1;
      }
      return;
    }
    // Reading goes on after the first line is complete and drops the rest, so that a talkative
    // hook does not fill the pipe.
    for (ssize_t i = 0; i < count && !running.ErrorLineDone; ++i) {
      if (chunk[i] == '\n' || running.FirstError.size() >= kLongestErrorLine) {
        running.ErrorLineDone = true;
      } else {
        running.FirstError += chunk[i];
      }
    }
  }
}

void THookRunner::Finish(TRunning& running) {
  int status = 0;
  while (::waitpid(running.Pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (running.Errors >= 0) {
    // A child of the hook may still hold the pipe open: this takes what is there, and the pipe is
    // closed without waiting for its end.
    ReadErrors(running);
    if (running.Errors >= 0) ::close(running.Errors);
  }
  if (running.PidFd >= 0) ::close(running.PidFd);
  const bool failed = !running.Killed.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  std::string line = "hook " + EscapeForDiagnostic(running.Hook.Program) + " for " +
                     EscapeForDiagnostic(running.Hook.Event.Id) + " (" + running.Hook.Event.State +
                     "): " + EndOf(status, running.Killed);
  if (!running.FirstError.empty()) line += ": " + EscapeForDiagnostic(running.FirstError);
  Say(failed, line);
}

void THookRunner::Loop() {
  for (;;) {
    StartWaiting();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // At the end, the hooks still due run too (each within its time).
      if (stopping_ && waiting_.empty() && running_.empty()) return;
    }
    std::vector<pollfd> fds{{wake_, POLLIN, 0}};
    auto deadline = Clock::time_point::max();
    for (const auto& running : running_) {
      fds.push_back({running.PidFd, POLLIN, 0});
      fds.push_back({running.Errors, POLLIN, 0});  // -1 when done: poll passes over it
      // A killed hook no longer sets the timeout: its deadline is past, and poll would return at
      // once, over and over, until the process is gone.
      if (running.Killed.empty()) deadline = std::min(deadline, running.Deadline);
    }
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      // The cast cuts down to whole milliseconds: 0.4 ms left would become 0 and make the loop
      // spin. The added 1 lets poll sleep past the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
      timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      // Not expected (no memory); said, and tried again a little later.
      Say(true, "hooks: cannot wait: " + SystemText(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      // Only its readiness matters; reading resets it.
      [[maybe_unused]] const ssize_t read = ::read(wake_, &count, sizeof count);
    }
    const auto now = Clock::now();
    for (size_t i = 0; i < running_.size(); ++i) {
      TRunning& running = running_[i];
      // fds holds the eventfd, then two entries a hook: the pidfd of hook i at 1 + 2i and its pipe
      // at 2 + 2i, so 3 and 4 for i = 1. running_ must not change between the filling of fds and
      // these lookups.
      if (fds[2 + 2 * i].revents & (POLLIN | POLLHUP)) ReadErrors(running);
      // Done before Finish reaps the process: until then its pid, and so its group's number,
      // cannot pass to another process.
      if (running.Killed.empty() && running.Deadline <= now) {
        ::kill(-running.Pid, SIGKILL);
        running.Killed = "killed after " + std::to_string(kLongest.count()) + " s";
      }
    }
    // Backwards, since erase shifts the later hooks down while the smaller indexes still match
    // fds.
    for (size_t i = running_.size(); i-- > 0;) {
      if (fds[1 + 2 * i].revents & POLLIN) {
        Finish(running_[i]);
        running_.erase(running_.begin() + static_cast<long>(i));
      }
    }
  }
}

}  // namespace queue
