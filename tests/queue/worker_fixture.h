#pragma once
// The real worker in this process, its calls a small program that writes a
// report and ends at once, its clock one that jumps to the worker's next
// deadline whenever nothing else is ready.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "queue/clock.h"
#include "queue/spool.h"
#include "queue/worker.h"
#include "support/files.h"

namespace worker_fixture {

namespace fs = std::filesystem;

// Fake time that stands still while anything is ready or a call runs, and
// jumps to the next deadline otherwise. Actions given for a fake time run when
// it is reached; the run ends (SIGTERM to the worker's thread) once `done`
// holds, the horizon is passed, or nothing more can happen.
class TFakeClock : public queue::TClock {
 public:
  explicit TFakeClock(TWall start) : start_(start) {}

  TTime Now() const override { return TTime(std::chrono::hours(1000)) + elapsed_; }
  TWall Wall() const override { return start_ + std::chrono::duration_cast<TWall::duration>(elapsed_); }
  int Wait(pollfd* fds, nfds_t count, TTime deadline) override {
    RunDue();
    if ((done_ && done_()) || elapsed_ > horizon_) Stop();
    const int ready = ::poll(fds, count, 0);
    if (ready != 0) return ready;
    // A child that is no call (a hook) ends without an event of the worker's:
    // looked at again a little later.
    if (CallRunning()) return ::poll(fds, count, 50);
    TTime until = deadline;
    if (!actions_.empty()) until = std::min(until, Now() + (actions_.begin()->first - elapsed_));
    if (until == kNever) {
      // Nothing more can happen: the run ends.
      Stop();
      return ::poll(fds, count, -1);
    }
    if (until > Now()) elapsed_ += until - Now();
    return 0;
  }

  void At(TTime::duration when, std::function<void()> action) { actions_.emplace(when, std::move(action)); }
  void EndWhen(std::function<bool()> done) { done_ = std::move(done); }
  /// True when the clock ended the run, rather than the worker itself.
  bool EndedTheRun() const { return stopped_; }

 private:
  // Ends the worker's run: SIGTERM to this thread, where the worker reads it.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    ::pthread_kill(::pthread_self(), SIGTERM);
  }

  // Fake time stands still while a child process (the call, a hook) runs.
  static bool CallRunning() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  }

  void RunDue() {
    while (!actions_.empty() && actions_.begin()->first <= elapsed_) {
      auto action = std::move(actions_.begin()->second);
      actions_.erase(actions_.begin());
      action();
    }
  }

  TWall start_;
  TTime::duration elapsed_{};
  TTime::duration horizon_ = std::chrono::hours(24);
  std::multimap<TTime::duration, std::function<void()>> actions_;
  std::function<bool()> done_;
  bool stopped_ = false;
};

// One call as the program log notes it: its text, its attempt, when it began.
struct TCallSeen {
  std::string Text;
  int Attempt = 0;
  std::time_t Begun = 0;
};

class FakeTimeWorker : public ::testing::Test {
 protected:
  FakeTimeWorker() {
    fs::create_directory(Spool());
    options_.Spool = queue::TSpool{Spool().string()};
    options_.Modem = "/dev/null";
    options_.Program = temp_.File("program");
    EXPECT_EQ(queue::MakeFolders(options_.Spool), "");
  }

  fs::path Spool() const { return temp_.Path() / "spool"; }
  fs::path Folder(const std::string& state) const { return Spool() / state; }

  // The calls' program: notes its call, then runs `body`.
  void Script(const std::string& body) {
    std::ofstream(options_.Program) << "#!/bin/sh\n{ printf '%s|' \"$(printf %s \"$2\")\"; tr '\\n' '|' < begun; echo; } >> "
                                    << temp_.File("calls") << "\n" << body;
    fs::permissions(options_.Program, fs::perms::owner_all);
  }

  // Shell lines that write `report` and exit with `status`.
  static std::string Reporting(const std::string& report, int status) {
    return "printf '" + report + "' > \"$OSTREL_REPORT\"\nexit " + std::to_string(status) + "\n";
  }
  void Program(const std::string& report, int status) { Script(Reporting(report, status)); }

  void Drop(const std::string& name, const std::string& text) {
    std::ofstream(Folder("outgoing") / name) << "To: 0612345678\n\n" << text << "\n";
  }

  // The calls so far, in order.
  std::vector<TCallSeen> Calls() const {
    std::vector<TCallSeen> calls;
    std::ifstream log(temp_.File("calls"));
    for (std::string line; std::getline(log, line);) {
      std::istringstream fields(line);
      TCallSeen call;
      std::string field;
      std::getline(fields, call.Text, '|');
      while (std::getline(fields, field, '|')) {
        if (field.rfind("Attempt: ", 0) == 0) call.Attempt = std::stoi(field.substr(9));
        if (field.rfind("Begun: ", 0) == 0) call.Begun = queue::ParseIsoTime(field.substr(7)).value_or(0);
      }
      calls.push_back(call);
    }
    return calls;
  }

  // The seconds from the fake start to each call.
  std::vector<long> CallTimes(std::time_t start) const {
    std::vector<long> times;
    for (const auto& call : Calls()) times.push_back(static_cast<long>(call.Begun - start));
    return times;
  }

  size_t Count(const std::string& state) const {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(Folder(state))) count += entry.path().filename().string()[0] != '.';
    return count;
  }

  int Run(TFakeClock& clock) {
    options_.Clock = &clock;
    return queue::RunWorker(options_);
  }

  support::TempDir temp_;
  queue::TWorkerOptions options_;
};

// A start on a whole second, so that the dates the worker writes fall on the
// deadlines it keeps.
inline const auto kStart = std::chrono::system_clock::from_time_t(1800000000);

}  // namespace worker_fixture
