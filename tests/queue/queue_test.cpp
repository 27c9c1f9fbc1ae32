// End to end: the real ostrel-queue workers running the real program against
// virtual modems, each test on its own modems and spool.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "e2e/program_harness.h"
#include "queue/queue_calls.h"
#include "support/machine_stalls.h"
#include "support/test_seed.h"
#include "support/vmodem_harness.h"

namespace {

namespace fs = std::filesystem;
using e2e::ChildProcess;
using e2e::Vmodem;

using queue_calls::Fields;
using queue_calls::kCallMs;
using queue_calls::WaitUntil;

// A folder that does not exist gives an empty list instead of an exception, so a wait can poll
// Count() before the queue has made its folders. Names that begin with a dot are left out, and
// sorting makes the result independent of the order in which the directory is read.
std::vector<std::string> NamesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name[0] != '.') names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The header of a message file, "" when it has none.
std::string HeaderOf(const fs::path& file, const std::string& name) {
  // Reading stops at the first empty line, so a line of the message's own text that looks like a
  // header is not taken for one. The first header of that name wins; an absent header and one with
  // an empty value both give "".
  std::istringstream lines(e2e::ReadFileBytes(file));
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  }
  return "";
}

// The worker's call, if it has one now.
std::optional<pid_t> CallOf(pid_t worker) {
  // Linux lists here the children of the worker's main thread, their pids separated by blanks;
  // only the first is read. With no child the extraction fails and the result is nullopt. The
  // answer is a snapshot: the call may end right after it.
  std::istringstream children(e2e::ReadFileBytes("/proc/" + std::to_string(worker) + "/task/" +
                                                 std::to_string(worker) + "/children"));
  pid_t child = 0;
  if (children >> child) return child;
  return std::nullopt;
}

// A spool, the program with a configuration of its own, and the queue's
// commands and workers over them.
class QueueTest : public ::testing::Test {
 protected:
  // Sets the environment before any child process starts, because the queue's commands and workers
  // inherit it. Both variables are overwritten for the whole test process, so each test must set
  // them again to its own folder, as this constructor does.
  QueueTest() {
    ::setenv("OSTREL_SYSLOG_SOCKET", (temp_.Path() / "no-syslog").c_str(), 1);
    // The suite's home is shared by all tests: tokens of this test's own.
    fs::create_directories(Config() / "ostrel");
    ::setenv("XDG_CONFIG_HOME", Config().c_str(), 1);
    // Only the spool itself is made here. The folders of the states below it come from the queue's
    // own program, so a test that drops files by hand must first wait until "outgoing" exists.
    fs::create_directory(Spool());
  }

  fs::path Spool() const { return temp_.Path() / "spool"; }
  fs::path Config() const { return temp_.Path() / "config"; }
  fs::path Folder(const std::string& state) const { return Spool() / state; }
  std::string File(const std::string& name) const { return temp_.File(name); }

  // Puts the spool option right after the command's name: {"add", recipient, text} runs as add
  // --spool SPOOL recipient text. The list must hold at least the command, since begin() + 1 of an
  // empty vector is undefined.
  e2e::RunResult Queue(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin() + 1, {"--spool", Spool().string()});
    return e2e::Run(OSTREL_QUEUE_BINARY, arguments);
  }

  // Returns the first line of the output, the message's id, which is also its file's name in
  // whichever state folder holds it. The check is an EXPECT because an ASSERT cannot be used in a
  // function that returns a value; after a failure the tests go on with whatever was printed.
  std::string Add(const std::string& recipient, const std::string& text) {
    const auto result = Queue({"add", recipient, text});
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    return result.standard_output.substr(0, result.standard_output.find('\n'));
  }

  // The extra arguments go last, after the fixed ones. The caller owns the process and must keep
  // the pointer for as long as the worker is to run.
  std::unique_ptr<ChildProcess> Worker(const std::string& device, std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = {"run", "--spool", Spool().string(), "--config", "", "--port", device,
                                          "--program", program_.Program().string()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return std::make_unique<ChildProcess>(OSTREL_QUEUE_BINARY, arguments);
  }

  std::string ModemLog(int modem) const { return File("modem" + std::to_string(modem) + ".log"); }

  // Virtual modems that answer `calls` calls each and log to ModemLog(i), and a worker on each.
  struct Lines {
    // The order of these two members matters: they are destroyed in reverse, the workers first, so
    // no worker is left running on a device whose modem has gone.
    std::vector<std::unique_ptr<Vmodem>> modems;
    std::vector<std::unique_ptr<ChildProcess>> workers;  // ended before their modems
  };
  Lines StartLines(int count, int calls) {
    Lines lines;
    for (int i = 0; i < count; ++i) {
      lines.modems.push_back(std::make_unique<Vmodem>(std::vector<std::string>{
          "--calls", std::to_string(calls), "--lifetime", "900", "--log", ModemLog(i)}));
      // This records a failure but does not stop the caller, which therefore has to check
      // HasFailure() before it relies on the lines.
      EXPECT_FALSE(lines.modems.back()->DevicePath().empty()) << "modem " << i;
      lines.workers.push_back(Worker(lines.modems.back()->DevicePath()));
    }
    return lines;
  }

  // Writes the tokens as one value joined by slashes: WriteTokens(3) stores T101/T102/T103. The
  // file lies below the XDG_CONFIG_HOME that the constructor set, and is written before the
  // workers start so that their first calls find it.
  void WriteTokens(int count) {
    std::string list;
    for (int i = 1; i <= count; ++i) list += (i > 1 ? "/T" : "T") + std::to_string(100 + i);
    const fs::path store = Config() / "ostrel" / "registry.reg";
    e2e::WriteFile(store, "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\NORVALE\\NvlSms]\r\n\"Jetons\"=\"" +
                              list + "\"\r\n");
    fs::permissions(Config() / "ostrel", fs::perms::owner_all);
    fs::permissions(store, fs::perms::owner_read | fs::perms::owner_write);
  }

  size_t Count(const std::string& state) const { return NamesIn(Folder(state)).size(); }

  // Workers and modems are locals of the test bodies, so they are destroyed before this folder and
  // the program they use.
  support::TempDir temp_;
  e2e::ProgramFolder program_;
};

// Three workers compete for one queue. The modems' logs show what was really transmitted and the
// filed headers show what the queue believes, and the two must agree.
TEST_F(QueueTest, ThreeWorkersSendThirtyMessagesEachOnce) {
  WriteTokens(30);
  // Three modems of ten calls each give exactly thirty calls for thirty messages. A call spent on
  // a second try would leave a message without a line, and the wait below would run out.
  const Lines lines = StartLines(3, 10);
  ASSERT_FALSE(HasFailure());
  for (int i = 1; i <= 30; ++i) Add("0612345678", "message " + std::to_string(i));
  // The bound is 12 * 25 s = 300 s, against about 200 s for ten calls of 20 s in a row on each
  // line.
  ASSERT_TRUE(WaitUntil([&] { return Count("sent") == 30; }, 12 * kCallMs)) << Count("sent") << " sent";

  std::multiset<std::string> texts, identifiers;
  for (int i = 0; i < 3; ++i) {
    const std::string log = ModemLog(i);
    for (const auto& text : Fields(log, "part1")) texts.insert(text);
    for (const auto& id : Fields(log, "id")) identifiers.insert(id);
  }
  // The count per message rules out losses and repeats; the total after it rules out a text that
  // is none of the thirty.
  for (int i = 1; i <= 30; ++i) EXPECT_EQ(texts.count("message " + std::to_string(i)), 1u) << i;
  EXPECT_EQ(texts.size(), 30u);
  // Each call used a token of its own: never one that a running call held.
  EXPECT_EQ(identifiers.size(), 30u);
  // The multiset keeps duplicates and the set drops them, so equal sizes mean that no identifier
  // was used twice.
  EXPECT_EQ(std::set<std::string>(identifiers.begin(), identifiers.end()).size(), 30u);
  std::set<std::string> modems_used;
  for (const auto& name : NamesIn(Folder("sent"))) {
    modems_used.insert(HeaderOf(Folder("sent") / name, "Modem"));
    EXPECT_EQ(HeaderOf(Folder("sent") / name, "Attempts"), "1");
  }
  EXPECT_EQ(modems_used.size(), 3u);
  EXPECT_EQ(Count("failed") + Count("outgoing") + Count("work"), 0u);
}

// The worker is given a link rather than a modem's own device, so the modem behind that path can
// be exchanged while the same worker keeps running.
TEST_F(QueueTest, BusyModemThenHealthyOneOnTheSameLink) {
  const std::string link = File("modem");
  // The busy modem stays until the test ends it: a modem that went away would
  // leave the link dangling, and a worker whose device is missing claims
  // nothing, the refused file below included.
  auto busy =
      std::make_unique<Vmodem>(std::vector<std::string>{"--fail", "dial-busy", "--link", link, "--calls", "9"});
  ASSERT_FALSE(busy->DevicePath().empty());
  auto worker = Worker(link, {"--retry-delay", "1"});
  const std::string id = Add("0612345678", "Bonjour");
  // A dropped file with a recipient the program refuses fails without a call.
  e2e::WriteFile(Folder("outgoing") / "refused", "To: 0812345678\n\nBonjour\n");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Folder("failed") / "refused"); }, 2 * kCallMs));
  EXPECT_NE(HeaderOf(Folder("failed") / "refused", "Cause").find("recipient"), std::string::npos);
  const fs::path queued = Folder("outgoing") / id;
  // A message leaves "outgoing" while a call has it, hence the test for existence. A count of
  // attempts in the queued file shows that a call has already met the busy modem; only then may
  // that modem be taken away.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(queued) && HeaderOf(queued, "Attempts") != ""; }, 2 * kCallMs));
  // The busy modem must give up the link before the healthy one is started on the same path.
  busy.reset();

  Vmodem healthy({"--link", link, "--log", File("healthy.log")});
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Folder("sent") / id); }, 3 * kCallMs));
  const fs::path sent = Folder("sent") / id;
  // The busy modem may have been dialled more than once before it ended, so the exact number
  // depends on timing. One busy call and one good one make the minimum of two.
  EXPECT_GE(std::stoi(HeaderOf(sent, "Attempts")), 2);
  EXPECT_EQ(HeaderOf(sent, "Modem"), link);
  EXPECT_NE(HeaderOf(sent, "Result").find("Le message a \xC3\xA9t\xC3\xA9 envoy\xC3\xA9 au 0612345678"),
            std::string::npos);
  EXPECT_EQ(HeaderOf(sent, "Retry-After"), "");
  EXPECT_EQ(Fields(File("healthy.log"), "part1"), std::vector<std::string>{"Bonjour"});
  EXPECT_EQ(Count("failed"), 1u);
}

// The modem's delay holds the call between its connection and the text, which gives the signal a
// moment when the message is certainly unsent. Such a message may go back to the queue, whereas
// one whose text has left may not.
TEST_F(QueueTest, StopSignalEndsTheCallAndRequeuesAnUnsentMessage) {
  Vmodem modem({"--log", File("modem.log"), "--id-delay", "3000"});
  auto worker = Worker(modem.DevicePath());
  const std::string id = Add("0612345678", "Bonjour");
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto events = e2e::LogEvents(File("modem.log"));
        return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.rfind("RESULT CONNECT", 0) == 0; });
      },
      kCallMs));
  ::kill(worker->Pid(), SIGTERM);
  // An empty result means the worker did not end in time. WIFEXITED then tells an orderly exit
  // from a death by the signal itself, which would skip the requeueing checked below.
  const auto status = worker->WaitExit(kCallMs);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const fs::path queued = Folder("outgoing") / id;
  ASSERT_TRUE(fs::exists(queued));
  // The interrupted call counts as an attempt and sets a time for the next one, although the
  // modem's log shows no text.
  EXPECT_EQ(HeaderOf(queued, "Attempts"), "1");
  EXPECT_NE(HeaderOf(queued, "Retry-After"), "");
  EXPECT_TRUE(Fields(File("modem.log"), "part1").empty());
  EXPECT_EQ(Count("work"), 0u);
}

// Kills workers at random, with or without their calls, and starts a new one on the same modem
// each time. A call that outlives its worker can still have its own result filed; one killed as
// well may have to be filed as unknown. In every case a message must end in exactly one of "sent"
// and "failed", and its text must reach the modems at most once.
TEST_F(QueueTest, WorkersKilledAtRandomMomentsLoseNothingAndSendNothingTwice) {
  constexpr int kMessages = 14, kKills = 10;
  Lines lines = StartLines(2, 1000);
  ASSERT_FALSE(HasFailure());
  auto& workers = lines.workers;
  std::set<std::string> ids;
  for (int i = 1; i <= kMessages; ++i) ids.insert(Add("0612345678", "message " + std::to_string(i)));

  const support::TTestSeed seed;  // drawn afresh each run unless OSTREL_TEST_SEED is set
  std::mt19937 random(seed.Value());
  std::set<std::string> killed_with_call;
  for (int kill = 0; kill < kKills; ++kill) {
    const size_t which = random() % 2;
    // Pauses run from 500 to 12499 ms, less than a call's 20 s or so, so kills fall at different
    // stages of a call as well as between calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + random() % 12000));
    const pid_t worker = workers[which]->Pid();
    const auto call = CallOf(worker);
    // The second draw happens only if there is a call, so the same seed gives the same numbers but
    // not always the same kills: which number serves which choice depends on timing.
    const bool with_call = call && random() % 2 == 0;
    if (with_call) {
      // The message this call was for.
      for (const auto& name : NamesIn(Folder("work"))) {
        // The claim has to be read before the kill, while it still names this worker. Both workers
        // keep their claims in the same folder, so the pid tells them apart.
        const fs::path claim = Folder("work") / name / "claim";
        if (HeaderOf(claim, "Worker") == std::to_string(worker)) killed_with_call.insert(HeaderOf(claim, "Id"));
      }
    }
    ::kill(worker, SIGKILL);
    // The worker dies first: if the call went first, a worker still alive could see it end and
    // file the message itself, which is not the case meant here.
    if (with_call) ::kill(*call, SIGKILL);
    // The dead worker is waited for before its successor opens the same device.
    workers[which]->WaitExit(5000);
    workers[which] = Worker(lines.modems[which]->DevicePath());
  }
  // The bound is 14 * 25 s = 350 s, enough even if one line had to make all the calls. An empty
  // "work" is part of the condition, so no claim is still being settled when the folders are
  // compared.
  ASSERT_TRUE(WaitUntil([&] { return Count("sent") + Count("failed") == kMessages && Count("work") == 0; },
                        kMessages * kCallMs))
      << Count("sent") << " sent, " << Count("failed") << " failed";

  std::set<std::string> filed;
  for (const auto& state : {"sent", "failed"}) {
    for (const auto& name : NamesIn(Folder(state))) filed.insert(name);
  }
  // Equality shows that nothing was lost or invented. As the wait saw fourteen files in the two
  // folders together, a name present in both would leave this set one short.
  EXPECT_EQ(filed, ids);
  std::multiset<std::string> texts;
  for (int i = 0; i < 2; ++i) {
    for (const auto& text : Fields(ModemLog(i), "part1")) texts.insert(text);
  }
  // At most one, not exactly one: a message filed as unknown may or may not have reached its
  // modem. Those in "sent" are held to exactly one below.
  for (int i = 1; i <= kMessages; ++i) EXPECT_LE(texts.count("message " + std::to_string(i)), 1u) << i;
  for (const auto& name : NamesIn(Folder("sent"))) {
    // A message its modem took, once; filed by its call's own result.
    const std::string file = e2e::ReadFileBytes(Folder("sent") / name);
    // The text starts after the first empty line. The file's closing newline is removed because
    // the modem's log has the text without it.
    std::string text = file.substr(file.find("\n\n") + 2);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    EXPECT_EQ(texts.count(text), 1u) << name;
    EXPECT_NE(HeaderOf(Folder("sent") / name, "Result"), "") << name;
  }
  for (const auto& name : NamesIn(Folder("failed"))) {
    // Only a call killed with its worker after it began leaves its outcome unknown.
    EXPECT_EQ(HeaderOf(Folder("failed") / name, "Outcome"), "unknown") << name;
    EXPECT_TRUE(killed_with_call.count(name)) << name;
  }
}

TEST_F(QueueTest, SlowWriterIsSentWholeAndBadFilesFailWithTheirReason) {
  Vmodem modem({"--log", File("modem.log")});
  auto worker = Worker(modem.DevicePath());
  const fs::path outgoing = Folder("outgoing");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(outgoing); }, 10000));

  const fs::path target = File("elsewhere");
  e2e::WriteFile(target, "To: 0612345678\n\nnot through a link\n");
  // The target is a valid message, so only the link itself can be the reason for refusing it. Its
  // content is compared again at the end to show that it was left alone.
  fs::create_symlink(target, outgoing / "link");
  // Opening a FIFO to read normally blocks until a writer comes, and none ever does here: a worker
  // that did so would hang and never send the slow file.
  ASSERT_EQ(::mkfifo((outgoing / "fifo").c_str(), 0600), 0);
  e2e::WriteFile(outgoing / "no-recipient", "Subject: x\n\nhello\n");
  // The byte E9 followed by a plain "t" is not a valid UTF-8 sequence, though it is an accented
  // letter in Latin-1.
  e2e::WriteFile(outgoing / "latin1", "To: 0612345678\n\n\xE9t\xE9\n");
  // 64 KiB is 65536 bytes, so 70000 letters are over the limit whatever the header adds.
  e2e::WriteFile(outgoing / "large", "To: 0612345678\n\n" + std::string(70000, 'a'));
  e2e::WriteFile(outgoing / ".being-written", "To: 0612345678\n\nnot yet\n");
  {
    // Each piece is flushed and followed by 300 ms of rest, about 1.5 s in all. From the third
    // piece on the file already reads as a complete message, so a worker that took it at first
    // sight would send only "written".
    std::ofstream slow(outgoing / "slow", std::ios::binary);
    for (const std::string piece : {"To: 0612345678\n", "X-From: test\n\n", "written ", "slowly ", "but whole\n"}) {
      slow << piece << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Folder("sent") / "slow"); }, 2 * kCallMs));
  // The log holds this one text, which also shows that none of the refused files was transmitted.
  EXPECT_EQ(Fields(File("modem.log"), "part1"), std::vector<std::string>{"written slowly but whole"});

  const struct {
    const char* name;
    const char* cause;
  } bad[] = {{"link", "a symbolic link"},
             {"fifo", "not a regular file (a FIFO)"},
             {"no-recipient", "no \"To:\" header"},
             {"latin1", "the text is not UTF-8"},
             {"large", "the file is larger than 64 KiB"}};
  for (const auto& b : bad) {
    EXPECT_EQ(HeaderOf(Folder("failed") / b.name, "Cause"), b.cause) << b.name;
    EXPECT_NE(HeaderOf(Folder("failed") / b.name, "Failed"), "") << b.name;
  }
  EXPECT_EQ(e2e::ReadFileBytes(target), "To: 0612345678\n\nnot through a link\n");
  EXPECT_TRUE(fs::exists(outgoing / ".being-written"));

  const auto status = Queue({"status", "--json"});
  // The dotted file still lies in "outgoing", yet the count is 0: a name that begins with a dot is
  // not queued.
  EXPECT_NE(status.standard_output.find("\"queued\":0,"), std::string::npos) << status.standard_output;
  EXPECT_NE(status.standard_output.find("\"sent\":1,\"failed\":5,\"unknown\":0"), std::string::npos)
      << status.standard_output;
  // The last column, the time of filing, changes from run to run, so the comparison stops before
  // the last tab.
  const auto listed = Queue({"list", "sent"});
  // State, id, recipient, priority, queued (a dropped file says not when), filed.
  EXPECT_EQ(listed.standard_output.substr(0, listed.standard_output.rfind('\t')), "sent\tslow\t0612345678\tnormal\t-");
  // A failed message that can be sent goes back to the queue.
  EXPECT_EQ(Queue({"retry", "no-recipient"}).exit_code, 1);
  fs::remove(Folder("failed") / "no-recipient");
}

// How often a modem was dialled.
size_t Dials(const std::string& log) {
  // Counts dial commands rather than received fields, so calls that failed before any text are
  // included.
  const auto events = e2e::LogEvents(log);
  return static_cast<size_t>(
      std::count_if(events.begin(), events.end(), [](const auto& e) { return e.rfind("COMMAND dial", 0) == 0; }));
}

TEST_F(QueueTest, CallThatStopsAfterTheFirstPartIsFiledUnknownAndNeverDialledAgain) {
  // The modem would take up to five calls, so a second dial would be possible and would show in
  // its log. The text has arrived but the call broke off there, so the sender cannot know the
  // outcome and a repeat might deliver it twice.
  Vmodem modem({"--fail", "part1", "--calls", "5", "--lifetime", "300", "--log", File("modem.log")});
  auto worker = Worker(modem.DevicePath(), {"--retry-delay", "1"});
  const std::string id = Add("0612345678", "Bonjour");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Folder("failed") / id); }, 2 * kCallMs));
  const fs::path filed = Folder("failed") / id;
  EXPECT_EQ(HeaderOf(filed, "Outcome"), "unknown");
  EXPECT_EQ(HeaderOf(filed, "Attempts"), "1");
  EXPECT_NE(HeaderOf(filed, "Cause"), "");
  EXPECT_EQ(Fields(File("modem.log"), "part1"), std::vector<std::string>{"Bonjour"});
  // With a retry due after a second, a second dial would have come by now.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(Dials(File("modem.log")), 1u);
  EXPECT_EQ(Count("outgoing") + Count("work"), 0u);
}

TEST_F(QueueTest, CallThatFailsAfterTheIdentifierIsRetriedAndSent) {
  // Only the first of the two calls fails, and it does so before the text is sent. The message is
  // then known to be unsent and may be dialled again, unlike one that fails at its first part.
  Vmodem modem({"--fail", "id", "--fail-first", "1", "--calls", "2", "--lifetime", "300", "--log", File("modem.log")});
  auto worker = Worker(modem.DevicePath(), {"--retry-delay", "1"});
  const std::string id = Add("0612345678", "Bonjour");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Folder("sent") / id); }, 3 * kCallMs));
  EXPECT_EQ(HeaderOf(Folder("sent") / id, "Attempts"), "2");
  EXPECT_EQ(Dials(File("modem.log")), 2u);
  EXPECT_EQ(Fields(File("modem.log"), "part1"), std::vector<std::string>{"Bonjour"});
}

TEST_F(QueueTest, CallKilledWithItsWorkerAfterTheFirstPartIsUnknown) {
  Vmodem modem({"--lifetime", "300", "--log", File("modem.log")});
  auto worker = Worker(modem.DevicePath());
  const std::string id = Add("0612345678", "Bonjour");
  ASSERT_TRUE(WaitUntil([&] { return !Fields(File("modem.log"), "part1").empty(); }, kCallMs));
  // The call must be looked up while the worker lives: once its parent is dead, the child is
  // handed to another process and no longer appears in this list.
  const auto call = CallOf(worker->Pid());
  ASSERT_TRUE(call);
  ::kill(worker->Pid(), SIGKILL);
  ::kill(*call, SIGKILL);
  worker->WaitExit(5000);
  // The new worker finds the claim that the dead one left behind. With no report from the call it
  // can only file the message as unknown.
  worker = Worker(modem.DevicePath());
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Folder("failed") / id); }, kCallMs));
  EXPECT_EQ(HeaderOf(Folder("failed") / id, "Outcome"), "unknown");
  EXPECT_EQ(HeaderOf(Folder("failed") / id, "Cause"), "the call ended with its worker and left no report");
}

TEST_F(QueueTest, MessagesSentWithLossAreFiledWithTheirWarnings) {
  Vmodem modem({"--calls", "2", "--lifetime", "300", "--log", File("modem.log")});
  auto worker = Worker(modem.DevicePath());
  std::string long_text;
  // Each pass adds one digit, so the text ends at exactly 179 characters, 19 more than the 160
  // that are sent.
  for (int i = 0; long_text.size() < 179; ++i) long_text += std::to_string(i % 10);
  const std::string long_id = Add("0612345678", long_text);
  const std::string euro_id = Add("0612345678", "Prix: 5 \xE2\x82\xAC");
  ASSERT_TRUE(WaitUntil([&] { return Count("sent") == 2; }, 3 * kCallMs)) << Count("sent") << " sent";
  // Collects every warning in the header, where HeaderOf would stop at the first, so the checks
  // below also prove that there is just one. The 9 is the length of "Warning: ".
  const auto warnings = [&](const std::string& id) {
    std::vector<std::string> found;
    std::istringstream lines(e2e::ReadFileBytes(Folder("sent") / id));
    for (std::string line; std::getline(lines, line) && !line.empty();) {
      if (line.rfind("Warning: ", 0) == 0) found.push_back(line.substr(9));
    }
    return found;
  };
  EXPECT_EQ(warnings(long_id), std::vector<std::string>{"the message has 179 characters: only the first 160 are sent"});
  const auto euro = warnings(euro_id);
  ASSERT_EQ(euro.size(), 1u);
  EXPECT_NE(euro[0].find("\xE2\x82\xAC"), std::string::npos) << euro[0];
  EXPECT_NE(euro[0].find("sent as \".\""), std::string::npos) << euro[0];
}

// Needs no modem or worker, since every case has to be refused from the arguments alone. The
// messages are matched by a fragment, so their remaining wording may change.
TEST(QueueCommandLine, AddRefusesWhatTheProgramRefuses) {
  support::TempDir temp;
  const std::string spool = (temp.Path() / "spool").string();
  fs::create_directory(spool);
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    const char* error;
  } cases[] = {
      {{"add", "--spool", spool, "0812345678", "hello"}, 2, "refused: the recipient is neither"},
      {{"add", "--spool", spool, "061234567\n8", "hello"}, 2, "control character"},
      {{"add", "--spool", spool, "0612345678", " ", ""}, 2, "refused: the message is empty"},
      {{"add", "--spool", spool, "0612345678"}, 2, "add needs a recipient and at least one word"},
      {{"run", "--spool", spool}, 2, "run needs --port DEVICE"},
      {{"run", "--spool", spool, "--port", "/dev/null", "--attempts", "0"}, 2, "--attempts needs a number"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {{"list", "--spool", spool, "lost"}, 2, "no state 'lost'"},
  };
  for (const auto& c : cases) {
    const auto result = e2e::Run(OSTREL_QUEUE_BINARY, c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.arguments[0];
    EXPECT_NE(result.standard_error.find(c.error), std::string::npos) << result.standard_error;
  }
  // The list is empty both when "outgoing" holds nothing and when no refused command even created
  // it.
  EXPECT_TRUE(NamesIn(fs::path(spool) / "outgoing").empty());

  const auto help = e2e::Run(OSTREL_QUEUE_BINARY, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.standard_output.rfind("Usage: ostrel-queue add", 0), 0u);
  const auto version = e2e::Run(OSTREL_QUEUE_BINARY, {"--version"});
  EXPECT_EQ(version.standard_output, "ostrel-queue " OSTREL_PROJECT_VERSION "\n");
}

TEST(QueueCommandLine, AddWritesTheMessageWholeAndTellsWhoMayQueue) {
  support::TempDir temp;
  const fs::path spool = temp.Path() / "spool";
  fs::create_directory(spool);
  // A strict umask still leaves the file readable by the folder's group, the workers'.
  const mode_t umask_before = ::umask(077);
  // The child inherits the strict umask. The second word is a lone Latin-1 byte, which has to come
  // out as UTF-8 in the file.
  const auto added = e2e::Run(OSTREL_QUEUE_BINARY, {"add", "--spool", spool.string(), "0033612345678", "Bonjour",
                                                    "\xE0", "tous"});
  ::umask(umask_before);
  // Checked only after the umask is restored: a failed ASSERT returns at once and would leave the
  // later tests with the strict one.
  ASSERT_EQ(added.exit_code, 0) << added.standard_error;
  const std::string id = added.standard_output.substr(0, added.standard_output.find('\n'));
  const std::string file = e2e::ReadFileBytes(spool / "outgoing" / id);
  // The recipient's line is 17 characters and a newline; the nineteenth is the first letter of the
  // next header, which must follow directly.
  EXPECT_EQ(file.substr(0, 19), "To: 0033612345678\nQ");
  EXPECT_EQ(file.substr(file.find("\n\n")), "\n\nBonjour \xC3\xA0 tous\n");
  // The expected mode is 0640. A file merely created under umask 077 would have lost the group's
  // read bit.
  EXPECT_EQ(fs::status(spool / "outgoing" / id).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  if (::geteuid() != 0) {
    // The folder can still be listed and entered but not written, so creating the message's file
    // in it fails.
    fs::permissions(spool / "outgoing", fs::perms::owner_read | fs::perms::owner_exec);
    const auto refused = e2e::Run(OSTREL_QUEUE_BINARY, {"add", "--spool", spool.string(), "0612345678", "x"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.standard_error.find("only members of the group"), std::string::npos);
    // Gives back the right to write, without which the files in this folder could not be removed
    // by its owner.
    fs::permissions(spool / "outgoing", fs::perms::owner_all);
  } else {
    // As root, a folder's modes refuse nothing: the test runs as nobody.
    fs::permissions(spool.parent_path(), fs::perms::all);
    // With the folders above open to everyone, only "outgoing", which root's first add created,
    // can refuse the new file. Supplementary groups are cleared below so that no membership kept
    // from root can let it through.
    fs::permissions(spool, fs::perms::all);
    const auto refused = e2e::Run("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                              OSTREL_QUEUE_BINARY, "add", "--spool", spool.string(),
                                              "0612345678", "x"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.standard_error.find("only members of the group"), std::string::npos) << refused.standard_error;
  }
}

}  // namespace
