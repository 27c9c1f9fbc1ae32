// The worker's rules of time, in fake time: the real worker in this process,
// its calls a small program that writes a report and ends at once, its clock
// one that jumps to the worker's next deadline whenever nothing else is
// ready.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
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

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fake time that stands still while anything is ready or a call runs, and jumps to the deadline otherwise. Actions given for a fake
// time run when it is reached; the run ends (SIGTERM to the worker's thread)
// once `done` holds or the horizon is passed.
class TFakeClock : public queue::TClock {
 public:
  explicit TFakeClock(TWall start) : start_(start) {}

  TTime Now() const override { return TTime(std::chrono::hours(1000)) + elapsed_; }
  TWall Wall() const override { return start_ + std::chrono::duration_cast<TWall::duration>(elapsed_); }
  int Wait(pollfd* fds, nfds_t count, TTime deadline) override {
    RunDue();
    if (!stopped_ && ((done_ && done_()) || elapsed_ > horizon_)) {
      stopped_ = true;
      ::pthread_kill(::pthread_self(), SIGTERM);
    }
    const int ready = ::poll(fds, count, 0);
    if (ready != 0 || CallRunning()) return ready != 0 ? ready : ::poll(fds, count, -1);
    TTime until = deadline;
    if (!actions_.empty()) until = std::min(until, Now() + (actions_.begin()->first - elapsed_));
    if (until == kNever) return ::poll(fds, count, -1);
    if (until > Now()) elapsed_ += until - Now();
    return 0;
  }

  void At(TTime::duration when, std::function<void()> action) { actions_.emplace(when, std::move(action)); }
  void EndWhen(std::function<bool()> done) { done_ = std::move(done); }

 private:
  // Fake time stands still while a child process (the call) runs.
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

class WorkerTime : public ::testing::Test {
 protected:
  WorkerTime() {
    fs::create_directory(Spool());
    options_.Spool = queue::TSpool{Spool().string()};
    options_.Modem = "/dev/null";
    options_.Program = temp_.File("program");
    EXPECT_EQ(queue::MakeFolders(options_.Spool), "");
  }

  fs::path Spool() const { return temp_.Path() / "spool"; }
  fs::path Folder(const std::string& state) const { return Spool() / state; }

  // The calls' program: notes its call, writes `report`, exits with `status`.
  void Program(const std::string& report, int status) {
    std::ofstream(options_.Program) << "#!/bin/sh\n{ printf '%s|' \"$(printf %s \"$2\")\"; tr '\\n' '|' < begun; echo; } >> "
                                    << temp_.File("calls") << "\nprintf '" << report
                                    << "' > \"$OSTREL_REPORT\"\nexit " << status << "\n";
    fs::permissions(options_.Program, fs::perms::owner_all);
  }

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
const auto kStart = std::chrono::system_clock::from_time_t(1800000000);

TEST_F(WorkerTime, RetriesAfterTheDelayDoubledEachTimeUpToTheAttempts) {
  Program("OUTCOME=not-sent\\nSTEP=dial\\nCAUSE=the modem answered BUSY\\n", 1);
  options_.Rules = {60, 5};
  TFakeClock clock(kStart);
  clock.At(0s, [&] { Drop("m", "hello"); });
  clock.EndWhen([&] { return Count("failed") == 1; });
  EXPECT_EQ(Run(clock), 0);
  EXPECT_EQ(CallTimes(1800000000), (std::vector<long>{0, 60, 180, 420, 900}));
  std::vector<int> attempts;
  for (const auto& call : Calls()) attempts.push_back(call.Attempt);
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4, 5}));
  const std::string filed = support::ReadFileBytes(Folder("failed") / "m");
  EXPECT_NE(filed.find("\nAttempts: 5\n"), std::string::npos) << filed;
  EXPECT_NE(filed.find("\nCause: the modem answered BUSY\n"), std::string::npos) << filed;
  EXPECT_EQ(filed.find("Retry-After"), std::string::npos) << filed;
}

TEST_F(WorkerTime, RestsAfterFiveFailedCallsInARow) {
  Program("OUTCOME=not-sent\\nSTEP=dial\\n", 1);
  options_.Rules = {100, 1};
  TFakeClock clock(kStart);
  // Seven messages, dropped a second apart so that each call has its own second.
  for (int i = 0; i < 7; ++i) {
    clock.At(std::chrono::seconds(i), [this, i] { Drop("m" + std::to_string(i), "message " + std::to_string(i)); });
  }
  clock.EndWhen([&] { return Count("failed") == 7; });
  EXPECT_EQ(Run(clock), 0);
  // Five calls, then 100 s of rest, then the next.
  EXPECT_EQ(CallTimes(1800000000), (std::vector<long>{0, 1, 2, 3, 4, 104, 104}));
}

TEST_F(WorkerTime, FileFoundAtStartIsTakenOnceUnchangedForASecond) {
  Program("OUTCOME=sent\\nSTEP=done\\n", 0);
  Drop("m", "hello");
  struct stat info{};
  ASSERT_EQ(::stat((Folder("outgoing") / "m").c_str(), &info), 0);
  // The fake day begins as the file was last changed.
  const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec)));
  TFakeClock clock(changed);
  clock.EndWhen([&] { return Count("sent") == 1; });
  EXPECT_EQ(Run(clock), 0);
  EXPECT_EQ(CallTimes(info.st_ctim.tv_sec), std::vector<long>{1});
}

TEST_F(WorkerTime, RefusedFilesAreNoCallsAndMakeNoPause) {
  Program("OUTCOME=sent\\nSTEP=done\\n", 0);
  TFakeClock clock(kStart);
  clock.At(0s, [&] {
    for (int i = 0; i < 12; ++i) std::ofstream(Folder("outgoing") / ("junk" + std::to_string(i))) << "no message\n";
    Drop("valid", "hello");
  });
  clock.EndWhen([&] { return Count("sent") == 1; });
  EXPECT_EQ(Run(clock), 0);
  // Twelve pauses of a quarter second would have made it three seconds.
  EXPECT_EQ(CallTimes(1800000000), std::vector<long>{0});
  EXPECT_EQ(Count("failed"), 12u);
}

TEST_F(WorkerTime, MessagesGoInTheOrderTheQueueSawThem) {
  Program("OUTCOME=sent\\nSTEP=done\\n", 0);
  TFakeClock clock(kStart);
  clock.At(0s, [&] {
    Drop("b", "first");
    Drop("a", "second");
    // A modification time set far back puts nothing ahead.
    Drop("c", "third");
    const timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (Folder("outgoing") / "c").c_str(), old, 0), 0);
  });
  clock.EndWhen([&] { return Count("sent") == 3; });
  EXPECT_EQ(Run(clock), 0);
  std::vector<std::string> texts;
  for (const auto& call : Calls()) texts.push_back(call.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
}

}  // namespace
