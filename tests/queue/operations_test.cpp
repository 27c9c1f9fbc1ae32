// End to end: the queue an administrator runs, on virtual modems: priority,
// expiry, the hook, a reload during a call, a worker whose device is missing.
// Each call holds the line for 15 s; the tests make few calls, side by side.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "e2e/program_harness.h"
#include "queue/queue_calls.h"
#include "support/syslog_socket.h"
#include "support/vmodem_harness.h"

namespace {

namespace fs = std::filesystem;
using e2e::ChildProcess;
using e2e::Vmodem;

using queue_calls::Fields;
using queue_calls::kCallMs;
using queue_calls::WaitUntil;

// Gives each test its own spool, hook, notes folder and log socket. The constructor sets the
// environment before any program starts, because the workers and the hook inherit it at their
// start.
class QueueOperations : public ::testing::Test {
 protected:
  QueueOperations() {
    ::setenv("OSTREL_SYSLOG_SOCKET", syslog_.Path().c_str(), 1);
    // An empty folder, so that a lookup through XDG_CONFIG_HOME does not end in the settings of
    // whoever runs the tests.
    fs::create_directories(temp_.Path() / "config" / "ostrel");
    ::setenv("XDG_CONFIG_HOME", (temp_.Path() / "config").c_str(), 1);
    fs::create_directory(Spool());
    fs::create_directory(Notes());
    // The hook notes its environment in a file named by the state and the id.
    std::ofstream(Hook()) << "#!/bin/sh\nenv | grep -E '^OSTREL_(STATE|ID|RECIPIENT|FILE|RESULT|CAUSE)=' | sort > "
                          << Notes().string() << "/$OSTREL_STATE.$OSTREL_ID\necho \"filed $OSTREL_STATE\" >&2\n";
    // A stream makes a file without the execute bit. The stream above is a temporary, closed at
    // the end of its statement; a script still open for writing could not be started.
    fs::permissions(Hook(), fs::perms::owner_all);
  }
  // The socket goes away with the fixture, so the variable must not outlast it in this process.
  ~QueueOperations() override { ::unsetenv("OSTREL_SYSLOG_SOCKET"); }

  fs::path Spool() const { return temp_.Path() / "spool"; }
  fs::path Notes() const { return temp_.Path() / "notes"; }
  fs::path Hook() const { return temp_.Path() / "hook"; }
  fs::path Folder(const std::string& state) const { return Spool() / state; }
  std::string File(const std::string& name) const { return temp_.File(name); }
  std::string Note(const std::string& state, const std::string& id) const {
    return e2e::ReadFileBytes(Notes() / (state + "." + id));
  }

  // The option goes in after the subcommand, so the list must not be empty: {"show", id} becomes
  // show --spool <spool> id.
  e2e::RunResult Queue(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin() + 1, {"--spool", Spool().string()});
    return e2e::Run(OSTREL_QUEUE_BINARY, arguments);
  }
  // The id is the first line that "add" prints. The check is an EXPECT because an ASSERT cannot
  // stand in a function that returns a value.
  std::string Add(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "add");
    const auto result = Queue(arguments);
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    return result.standard_output.substr(0, result.standard_output.find('\n'));
  }
  // Handed out as a pointer so that a test can end one worker before the others, as the last test
  // does. What is in "more" comes after the fixed options.
  std::unique_ptr<ChildProcess> Worker(const std::string& device, std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = {"run",    "--spool",    Spool().string(),  "--port",
                                          device,   "--program",  program_.Program().string(),
                                          "--config", ""};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return std::make_unique<ChildProcess>(OSTREL_QUEUE_BINARY, arguments);
  }
  // Stops at the first empty line, so a line of the text cannot pass for a header. The name must
  // match in case, and a missing header gives "", which the tests use to show that one was not
  // written.
  std::string Header(const fs::path& file, const std::string& name) const {
    std::istringstream lines(e2e::ReadFileBytes(file));
    for (std::string line; std::getline(lines, line) && !line.empty();) {
      if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
    }
    return "";
  }
  // The system log lines so far, and those still coming within a second.
  std::string LogLines() {
    // Lines read once are kept in log_, so a later check still finds them and a failed one can
    // print them all.
    for (const auto& line : syslog_.Lines(1000)) log_ += line + "\n";
    return log_;
  }

  support::TempDir temp_;
  support::TSyslogSocket syslog_;
  std::string log_;
  e2e::ProgramFolder program_;
};

TEST_F(QueueOperations, HighPriorityGoesFirstAndAnExpiredMessageIsNeverDialled) {
  // Four calls for five messages: the expired one must not use any.
  Vmodem modem({"--calls", "4", "--lifetime", "300", "--log", File("modem.log")});
  ASSERT_FALSE(modem.DevicePath().empty());
  const std::string expired = Add({"--expires", "1s", "0612345678", "too late"});
  for (int i = 1; i <= 3; ++i) Add({"0612345678", "normal " + std::to_string(i)});
  // Added last and expected first, so the order of arrival alone cannot pass the test.
  const std::string high = Add({"--priority", "high", "0612345678", "urgent"});
  // Longer than the one second of the expiry. The worker starts only afterwards, so it finds all
  // five messages waiting and the first one already too late.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto worker = Worker(modem.DevicePath(), {"--on-filed", Hook().string(), "--once"});
  ASSERT_TRUE(worker->WaitExit(6 * kCallMs));
  EXPECT_EQ(Fields(File("modem.log"), "part1"),
            (std::vector<std::string>{"urgent", "normal 1", "normal 2", "normal 3"}));
  // An expired message has no folder of its own: it lies in failed, and its Outcome header tells
  // it apart.
  const fs::path filed = Folder("failed") / expired;
  EXPECT_EQ(Header(filed, "Outcome"), "expired");
  // No call was made, so no attempt is written down.
  EXPECT_EQ(Header(filed, "Attempts"), "");
  // The whole note is compared, in the order the hook's sort gives. OSTREL_CAUSE is set but empty
  // for a message that was sent.
  EXPECT_EQ(Note("sent", high), "OSTREL_CAUSE=\nOSTREL_FILE=" + (Folder("sent") / high).string() + "\nOSTREL_ID=" +
                                    high + "\nOSTREL_RECIPIENT=0612345678\nOSTREL_RESULT=" +
                                    Header(Folder("sent") / high, "Result") + "\nOSTREL_STATE=sent\n");
  EXPECT_NE(Note("expired", expired).find("OSTREL_CAUSE=it expired at "), std::string::npos);
  EXPECT_NE(Note("expired", expired).find("OSTREL_FILE=" + filed.string() + "\n"), std::string::npos);
  // What the hook wrote to its standard error stands at the end of the log line, after its exit
  // status.
  EXPECT_NE(LogLines().find("hook " + Hook().string() + " for " + high + " (sent): exit 0: filed sent"),
            std::string::npos)
      << log_;
  const auto shown = Queue({"show", expired});
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_NE(shown.standard_output.find("State: expired\n"), std::string::npos) << shown.standard_output;
  EXPECT_EQ(Queue({"show", "20990101-000000-00000000"}).exit_code, 1);
  // A retry needs a new expiry, or none.
  EXPECT_EQ(Queue({"retry", expired}).exit_code, 2);
  // The refused retry above left the message where it was, so this one still finds it. The worker
  // ended with --once, so the message then stays in outgoing to be looked at.
  EXPECT_EQ(Queue({"retry", "--expires", "1h", expired}).exit_code, 0);
  EXPECT_NE(Header(Folder("outgoing") / expired, "Expires"), "");
  // The outcome of the earlier filing must be gone, or the queued message would still read as
  // expired.
  EXPECT_EQ(Header(Folder("outgoing") / expired, "Outcome"), "");
}

TEST_F(QueueOperations, ReloadDuringACallLeavesItAloneAndTheUnknownOutcomeReachesTheHook) {
  Vmodem modem({"--fail", "part1", "--calls", "2", "--lifetime", "300", "--log", File("modem.log")});
  ASSERT_FALSE(modem.DevicePath().empty());
  const std::string config = File("queue.conf");
  std::ofstream(config) << "[queue]\nAttempts=5\nOnFiled=" << Hook().string() << "\n";
  // Written out here because Worker() passes an empty --config, and this test needs a file to
  // reload.
  std::vector<std::string> arguments = {"run", "--spool", Spool().string(), "--port", modem.DevicePath(),
                                        "--program", program_.Program().string(), "--config", config};
  ChildProcess worker(OSTREL_QUEUE_BINARY, arguments);
  const std::string id = Add({"0612345678", "Bonjour"});
  // The first part in the modem's log shows that the call is under way, so the signal falls inside
  // it and not before or after.
  ASSERT_TRUE(WaitUntil([&] { return !Fields(File("modem.log"), "part1").empty(); }, kCallMs));
  // The stream is closed at the end of the statement, so the new file is whole before the signal
  // tells the worker to read it.
  std::ofstream(config) << "[queue]\nAttempts=1\nOnFiled=" << Hook().string() << "\n";
  ASSERT_EQ(::kill(worker.Pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Folder("failed") / id); }, 4 * kCallMs));
  // SIGHUP ends a process that does not handle it, so this shows that the worker took it as a
  // reload.
  EXPECT_TRUE(worker.Running());
  // The call ran to its own end: the outcome the server's silence gives, not a stop.
  EXPECT_EQ(Header(Folder("failed") / id, "Outcome"), "unknown");
  EXPECT_EQ(Header(Folder("failed") / id, "Cause").find("stop"), std::string::npos);
  // Waited for by itself: the message lying in failed does not show that the hook has run.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Notes() / ("unknown." + id)); }, 10000));
  EXPECT_NE(Note("unknown", id).find("OSTREL_STATE=unknown\n"), std::string::npos);
  EXPECT_NE(Note("unknown", id).find("OSTREL_CAUSE=" + Header(Folder("failed") / id, "Cause")), std::string::npos)
      << Note("unknown", id);
  // RetryDelay is not in the file; the line shows the value in force all the same.
  EXPECT_NE(LogLines().find("configuration reloaded: RetryDelay=60 Attempts=1"), std::string::npos) << log_;
  const auto status = Queue({"status"});
  EXPECT_NE(status.standard_output.find(modem.DevicePath() + "  ready since "), std::string::npos)
      << status.standard_output;
}

TEST_F(QueueOperations, WorkerOnALinkToNothingClaimsNothingAndSendsOnceItIsMade) {
  const std::string link = File("modem-b");
  // The link exists but leads nowhere, so the device path has an entry without a device behind it.
  fs::create_symlink(File("nothing"), link);
  Vmodem modem_a({"--log", File("a.log"), "--lifetime", "300"});
  ASSERT_FALSE(modem_a.DevicePath().empty());
  // Started before the message is added, so it has its chance to claim it and must leave it.
  auto waiting = Worker(link);
  auto sending = Worker(modem_a.DevicePath());
  const std::string first = Add({"0612345678", "first"});
  // Waits until the call has begun, so that status is asked while the message is being sent.
  ASSERT_TRUE(WaitUntil([&] { return !Fields(File("a.log"), "id").empty(); }, kCallMs));
  const auto status = Queue({"status"});
  EXPECT_NE(status.standard_output.find(link + "  device missing since "), std::string::npos)
      << status.standard_output;
  EXPECT_NE(status.standard_output.find(modem_a.DevicePath() + "  sending " + first), std::string::npos)
      << status.standard_output;
  // A modem that is sending counts as ready, and one ready modem of two is enough for exit 0.
  const auto check = Queue({"check"});
  EXPECT_EQ(check.exit_code, 0) << check.standard_output;
  EXPECT_NE(check.standard_output.find("1 of 2 modems ready"), std::string::npos) << check.standard_output;
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Folder("sent") / first); }, 2 * kCallMs));
  EXPECT_NE(LogLines().find(link + ": device missing: No such file or directory; claiming nothing until it is back"),
            std::string::npos)
      << log_;
  // The first worker goes before the second message is added; otherwise it could take it, and the
  // test would say nothing about the link.
  sending.reset();

  // The new modem is put behind the same link, and the waiting worker must find it without a
  // restart.
  Vmodem modem_b({"--link", link, "--log", File("b.log"), "--lifetime", "300"});
  ASSERT_FALSE(modem_b.DevicePath().empty());
  const std::string second = Add({"0612345678", "second"});
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Folder("sent") / second); }, 2 * kCallMs));
  // The header holds the path the worker was given, the link, which stays the same when the device
  // behind it changes.
  EXPECT_EQ(Header(Folder("sent") / second, "Modem"), link);
  EXPECT_EQ(Fields(File("b.log"), "part1"), std::vector<std::string>{"second"});
  EXPECT_NE(LogLines().find(link + ": the device is back; claiming again"), std::string::npos) << log_;
}

}  // namespace
