// The worker's rules of time, in fake time.

#include <fcntl.h>
#include <sys/stat.h>

#include "queue/worker_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using worker_fixture::kStart;
using worker_fixture::TFakeClock;
using WorkerTime = worker_fixture::FakeTimeWorker;

TEST_F(WorkerTime, RetriesAfterTheDelayDoubledEachTimeUpToTheAttempts) {
  // The doubled backslashes reach the script as \n, which the shell's printf turns into line ends
  // in the report.
  Program("OUTCOME=not-sent\\nSTEP=dial\\nCAUSE=the modem answered BUSY\\n", 1);
  options_.Rules = {60, 5};
  TFakeClock clock(kStart);
  // Dropped from inside the run, so the worker sees the file arrive; one already there at the
  // start would first have to lie unchanged for a second.
  clock.At(0s, [&] { Drop("m", "hello"); });
  clock.EndWhen([&] { return Count("failed") == 1; });
  EXPECT_EQ(Run(clock), 0);
  // The waits are 60, 120, 240 and 480 s, each counted from the call before: 0, 60, 180, 420, 900.
  EXPECT_EQ(CallTimes(1800000000), (std::vector<long>{0, 60, 180, 420, 900}));
  std::vector<int> attempts;
  for (const auto& call : Calls()) attempts.push_back(call.Attempt);
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4, 5}));
  const std::string filed = support::ReadFileBytes(Folder("failed") / "m");
  EXPECT_NE(filed.find("\nAttempts: 5\n"), std::string::npos) << filed;
  EXPECT_NE(filed.find("\nCause: the modem answered BUSY\n"), std::string::npos) << filed;
  // After the last attempt no further call is due, so the filed message names no time for one.
  EXPECT_EQ(filed.find("Retry-After"), std::string::npos) << filed;
}

TEST_F(WorkerTime, RestsAfterFiveFailedCallsInARow) {
  Program("OUTCOME=not-sent\\nSTEP=dial\\n", 1);
  // With a single attempt each message fails for good on its first call, so the 100 s can only
  // show as the length of the rest.
  options_.Rules = {100, 1};
  TFakeClock clock(kStart);
  // Seven messages, dropped a second apart so that each call has its own second.
  for (int i = 0; i < 7; ++i) {
    // The index is captured by value, because the action runs long after the loop has ended.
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
  // The change time is used since, unlike the modification time, a program cannot set it at will.
  ASSERT_EQ(::stat((Folder("outgoing") / "m").c_str(), &info), 0);
  // The fake day begins as the file was last changed.
  const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec)));
  TFakeClock clock(changed);
  clock.EndWhen([&] { return Count("sent") == 1; });
  EXPECT_EQ(Run(clock), 0);
  // Both sides are cut to whole seconds: changed at x.4, called at x+1.4, which counts as 1.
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
  // All three land within one action, before the worker looks again. Their names run against the
  // order of arrival, so sorting by name would show.
  clock.At(0s, [&] {
    Drop("b", "first");
    Drop("a", "second");
    // A modification time set far back puts nothing ahead.
    Drop("c", "third");
    // Access and modification time, both 1000 s after the epoch.
    const timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (Folder("outgoing") / "c").c_str(), old, 0), 0);
  });
  clock.EndWhen([&] { return Count("sent") == 3; });
  EXPECT_EQ(Run(clock), 0);
  std::vector<std::string> texts;
  for (const auto& call : Calls()) texts.push_back(call.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(WorkerTime, CallThatExitsZeroWithoutAReportIsSentOnce) {
  // The exit status says sent: sending again could send it twice.
  Script("exit 0\n");
  TFakeClock clock(kStart);
  clock.At(0s, [&] { Drop("m", "hello"); });
  // Either folder ends the run, so a message filed in the wrong one fails the checks below at once
  // instead of running to the clock's horizon.
  clock.EndWhen([&] { return Count("sent") + Count("failed") == 1; });
  EXPECT_EQ(Run(clock), 0);
  EXPECT_EQ(Calls().size(), 1u);
  const std::string filed = support::ReadFileBytes(Folder("sent") / "m");
  EXPECT_NE(filed.find("\nWarning: the call left no report\n"), std::string::npos) << filed;
}

// No end condition is given: the worker has to stop by itself, and EndedTheRun tells whether the
// clock had to step in. A folder is no message, so it must neither keep the run alive nor be
// moved.
TEST_F(WorkerTime, OnceEndsWithAFolderLeftInOutgoing) {
  Program("OUTCOME=sent\\nSTEP=done\\n", 0);
  fs::create_directory(Folder("outgoing") / "folder");
  Drop("m", "hello");
  options_.Once = true;
  TFakeClock clock(kStart);
  EXPECT_EQ(Run(clock), 0);
  EXPECT_FALSE(clock.EndedTheRun());
  EXPECT_EQ(Count("sent"), 1u);
  EXPECT_TRUE(fs::is_directory(Folder("outgoing") / "folder"));
}

}  // namespace
