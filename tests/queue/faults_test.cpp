// Faults of the worker found in review, each shown on the real worker in fake
// time: what another user of the spool (or the file system) does to a message
// changes nothing of what is sent, recorded and filed.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/system/text.h"
#include "queue/commands.h"
#include "queue/worker_fixture.h"

namespace {

using namespace std::chrono_literals;
using worker_fixture::kStart;
using worker_fixture::TFakeClock;
using QueueFaults = worker_fixture::FakeTimeWorker;
namespace fs = std::filesystem;

std::string HeaderOf(const std::string& file, const std::string& name) {
  std::istringstream lines(file);
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  }
  return "";
}

std::vector<std::string> NamesIn(const fs::path& folder) { return queue::Names(folder.string()); }

TEST_F(QueueFaults, MessageRewrittenOrLinkedDuringItsCallIsFiledAsItWasClaimed) {
  // During the call, the claim's files are rewritten and linked to, as another
  // member of the spool's group could do with a file that stayed the dropper's.
  const std::string malice = "for f in *; do case $f in claim|begun|call.ini|stderr.txt) ;; *) "
                             "ln \"$f\" \"" + temp_.File("link-") + "$f\"; "
                             "printf 'To: 0799999999\\n\\nrewritten\\n' > \"$f\";; esac; done\n";
  Script(malice + Reporting("OUTCOME=sent\\nSTEP=done\\n", 0));
  TFakeClock clock(kStart);
  clock.At(0s, [&] { Drop("m", "hello"); });
  clock.EndWhen([&] { return Count("sent") + Count("failed") == 1; });
  EXPECT_EQ(Run(clock), 0);
  ASSERT_TRUE(fs::exists(temp_.File("link-message")));
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].Text, "hello");
  ASSERT_EQ(NamesIn(Folder("sent")), std::vector<std::string>{"m"}) << support::ReadFileBytes(temp_.File("calls"));
  const std::string filed = support::ReadFileBytes(Folder("sent") / "m");
  EXPECT_EQ(HeaderOf(filed, "To"), "0612345678") << filed;
  EXPECT_EQ(filed.substr(filed.find("\n\n")), "\n\nhello\n");
}

TEST_F(QueueFaults, DroppedFileWithASecondNameIsRefused) {
  Program("OUTCOME=sent\\nSTEP=done\\n", 0);
  TFakeClock clock(kStart);
  clock.At(0s, [&] {
    Drop("m", "hello");
    ASSERT_EQ(::link((Folder("outgoing") / "m").c_str(), temp_.File("elsewhere").c_str()), 0);
  });
  clock.EndWhen([&] { return Count("failed") == 1; });
  EXPECT_EQ(Run(clock), 0);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(HeaderOf(support::ReadFileBytes(Folder("failed") / "m"), "Cause"), "the file has other names (hard links)");
}

TEST_F(QueueFaults, TakenNamesInOutgoingHoldNoMessageBack) {
  // Another member makes folders of the message's names ahead of its retry.
  std::string names;
  for (int i = 2; i < 1000; ++i) names += " ../../outgoing/m-" + std::to_string(i);
  Script("mkdir ../../outgoing/m" + names + "\n" + Reporting("OUTCOME=not-sent\\nSTEP=dial\\n", 1));
  options_.Rules = {60, 5};
  TFakeClock clock(kStart);
  clock.At(0s, [&] { Drop("m", "hello"); });
  clock.EndWhen([&] { return Calls().size() == 2; });
  EXPECT_EQ(Run(clock), 0);
  EXPECT_TRUE(NamesIn(Folder("work")).empty());
  // Queued again under a name nobody took, and called again when due.
  ASSERT_EQ(Calls().size(), 2u);
  EXPECT_EQ(Calls()[1].Attempt, 2);
  EXPECT_EQ(Calls()[1].Begun - Calls()[0].Begun, 60);
}

TEST_F(QueueFaults, AttemptCountsOnceWhenItsWorkerDiedWhileFilingIt) {
  // A worker killed after it rewrote the message for its retry and before it
  // moved it: its claim as it left it.
  const fs::path claim = Folder("work") / "999999999.1";
  fs::create_directory(claim);
  std::ofstream(claim / "claim") << "Worker: 999999999\nModem: /dev/null\nSince: 2027-01-01T00:00:00Z\nId: m\n";
  std::ofstream(claim / "begun") << "Attempt: 1\nBegun: 2027-01-01T00:00:00Z\n";
  std::ofstream(claim / "report") << "OUTCOME=not-sent\nSTEP=dial\n";
  std::ofstream(claim / "message") << "To: 0612345678\nModem: /dev/null\nAttempts: 1\n"
                                      "Retry-After: 2027-01-01T00:01:00Z\n\nhello\n";
  Program("OUTCOME=sent\\nSTEP=done\\n", 0);
  options_.Rules = {60, 5};
  options_.Once = true;
  TFakeClock clock(kStart);
  EXPECT_EQ(Run(clock), 0);
  EXPECT_FALSE(clock.EndedTheRun());
  const std::string queued = support::ReadFileBytes(Folder("outgoing") / "m");
  EXPECT_EQ(HeaderOf(queued, "Attempts"), "1") << queued;
  EXPECT_EQ(queue::ParseIsoTime(HeaderOf(queued, "Retry-After")), 1800000000 + 60) << queued;
  EXPECT_FALSE(fs::exists(claim));
}

TEST_F(QueueFaults, NamesWithControlCharactersReachNoLineRaw) {
  Program("OUTCOME=sent\\nSTEP=done\\n", 0);
  const std::string forged = "x\n20270101-000000-00000000 to 0600000000: sent";
  TFakeClock clock(kStart);
  clock.At(0s, [&] {
    Drop(forged, "one");
    Drop("\xff\x7f", "two");
    // A folder holds no message, but its name is reported.
    fs::create_directory(Folder("outgoing") / "dir\x1b[2J");
  });
  clock.EndWhen([&] { return Count("sent") == 2; });
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run(clock), 0);
  const std::string lines = testing::internal::GetCapturedStderr();
  // Every line is the worker's own, and valid UTF-8.
  std::istringstream stream(lines);
  for (std::string line; std::getline(stream, line);) {
    EXPECT_EQ(line.rfind("ostrel-queue /dev/null: ", 0), 0u) << line;
    EXPECT_FALSE(HoldsControlCharacter(line)) << line;
    EXPECT_TRUE(ValidUtf8(line)) << line;
  }
  // Filed under ids of the queue's own.
  for (const auto& name : NamesIn(Folder("sent"))) EXPECT_TRUE(queue::SafeId(name)) << name;

  std::ofstream(Folder("outgoing") / forged) << "To: 0612345678\n\nthree\n";
  testing::internal::CaptureStdout();
  EXPECT_EQ(queue::ShowStatus(options_.Spool, true), 0);
  EXPECT_EQ(queue::ListMessages(options_.Spool, "", false), 0);
  const std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ValidUtf8(shown)) << shown;
  EXPECT_NE(shown.find("queued\tx\\x0A2027"), std::string::npos) << shown;
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1 + 4) << shown;
}

// A small file system of the test's own on the spool; only root may mount it.
class QueueSmallFileSystem : public QueueFaults {
 protected:
  bool Mount(const char* options) {
    if (::mount("tmpfs", Spool().c_str(), "tmpfs", 0, options) != 0) return false;
    mounted_ = true;
    return queue::MakeFolders(options_.Spool).empty();
  }
  ~QueueSmallFileSystem() override {
    if (mounted_) ::umount2(Spool().c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

TEST_F(QueueSmallFileSystem, ClaimThatFailedForWantOfSpaceIsTriedAgainWithinAMinute) {
  if (!Mount("size=64k")) GTEST_SKIP() << "SKIPPED: cannot mount a tmpfs here: " << std::strerror(errno);
  Program("OUTCOME=sent\\nSTEP=done\\n", 0);
  Drop("m", "hello");
  {
    // Filled to the last byte.
    std::ofstream filler(Spool() / "filler");
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  TFakeClock clock(kStart);
  clock.At(10s, [&] { fs::remove(Spool() / "filler"); });
  clock.EndWhen([&] { return Count("sent") == 1; });
  EXPECT_EQ(Run(clock), 0);
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_LE(Calls()[0].Begun - 1800000000, 60);
}

TEST_F(QueueSmallFileSystem, FilingThatFailedForWantOfSpaceIsTriedAgainWithinAMinute) {
  if (!Mount("size=64k")) GTEST_SKIP() << "SKIPPED: cannot mount a tmpfs here: " << std::strerror(errno);
  // The call fills the file system once it has written its report.
  Script("printf 'OUTCOME=sent\\nSTEP=done\\n' > \"$OSTREL_REPORT\"\nhead -c 1000000 /dev/zero > ../../filler\nexit 0\n");
  TFakeClock clock(kStart);
  clock.At(0s, [&] { Drop("m", "hello"); });
  clock.At(10s, [&] { fs::remove(Spool() / "filler"); });
  clock.EndWhen([&] { return Count("sent") == 1; });
  EXPECT_EQ(Run(clock), 0);
  EXPECT_EQ(Calls().size(), 1u);
  const auto sent = queue::ParseIsoTime(HeaderOf(support::ReadFileBytes(Folder("sent") / "m"), "Sent"));
  ASSERT_TRUE(sent);
  EXPECT_GE(*sent - 1800000000, 10);
  EXPECT_LE(*sent - 1800000000, 60);
}

TEST_F(QueueSmallFileSystem, OnceExitsOneOnASpoolThatCannotBeWorked) {
  if (!Mount("size=1m")) GTEST_SKIP() << "SKIPPED: cannot mount a tmpfs here: " << std::strerror(errno);
  Program("OUTCOME=sent\\nSTEP=done\\n", 0);
  Drop("m", "hello");
  ASSERT_EQ(::mount(nullptr, Spool().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  options_.Once = true;
  TFakeClock clock(kStart);
  EXPECT_EQ(Run(clock), 1);
  EXPECT_FALSE(clock.EndedTheRun());
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(NamesIn(Folder("outgoing")), std::vector<std::string>{"m"});
}

}  // namespace
