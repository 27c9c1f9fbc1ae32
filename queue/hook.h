#pragma once
// The program named by OnFiled= (or run --on-filed), run after each filing.
//
// It is executed directly (no shell), with the filing in its environment
// (OSTREL_STATE, OSTREL_ID, OSTREL_RECIPIENT, OSTREL_FILE, OSTREL_RESULT,
// OSTREL_CAUSE; control characters escaped), standard input and output on
// /dev/null, in a process group of its own. At most four run at once; the
// others wait their turn. One still running after 30 s is killed with its
// group. Its end (exit status, first line of standard error) is a line in the
// system log. The hooks run on a thread of their own, so a filing never waits
// for one; nothing a hook does changes a message.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace queue {

struct THookEvent {
  std::string State;  // sent, failed, unknown, expired, retry
  std::string Id;
  std::string Recipient;
  std::string File;   // where the message was filed
  std::string Result;
  std::string Cause;
};

/// The environment entries of `event` ("OSTREL_STATE=sent", ...), escaped.
std::vector<std::string> HookEnvironment(const THookEvent& event);

class THookRunner {
 public:
  using TLog = std::function<void(bool failed, const std::string& line)>;

  /// `modem` begins each log line; `log` writes it (the system log by default).
  explicit THookRunner(std::string modem, TLog log = {});
  /// Lets the hooks due run to their end (each within its 30 s).
  ~THookRunner();
  THookRunner(const THookRunner&) = delete;
  THookRunner& operator=(const THookRunner&) = delete;

  /// Runs `program` for `event` as soon as fewer than four run; returns at once.
  void Run(const std::string& program, THookEvent event);

  static constexpr int kMostAtOnce = 4;
  static constexpr std::chrono::seconds kLongest{30};

 private:
  struct TPending {
    std::string Program;
    THookEvent Event;
  };
  struct TRunning {
    TPending Hook;
    pid_t Pid = -1;
    int PidFd = -1, Errors = -1;
    std::string FirstError;
    bool ErrorLineDone = false;
    std::string Killed;  // why it was killed, if it was
    std::chrono::steady_clock::time_point Deadline;
  };

  void Loop();
  void StartWaiting();
  bool Start(TPending hook);
  void ReadErrors(TRunning& running);
  void Finish(TRunning& running);
  void Say(bool failed, const std::string& line);

  std::string modem_;
  TLog log_;
  std::mutex mutex_;
  std::deque<TPending> waiting_;
  bool stopping_ = false;
  int wake_ = -1;  // an eventfd: a hook queued, or the end asked
  std::vector<TRunning> running_;  // the loop's thread alone
  std::thread thread_;
};

}  // namespace queue
