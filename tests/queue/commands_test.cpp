// The commands an administrator and the monitoring run, as built: the forms of
// a recipient, the probe's status over real spools, and the refusals told to
// users outside the spool's group or who may not retry (through setpriv, as
// root; skipped otherwise).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "e2e/program_harness.h"
#include "queue/worker_state.h"
#include "support/files.h"
#include "support/vmodem_harness.h"

namespace {

namespace fs = std::filesystem;

// Runs the queue program on the given spool. The option goes in right after the command word, so
// {"list"} runs as list --spool S; the arguments must therefore hold at least the command, as
// begin() + 1 is invalid on an empty vector.
e2e::RunResult Queue(const fs::path& spool, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin() + 1, {"--spool", spool.string()});
  return e2e::Run(OSTREL_QUEUE_BINARY, arguments);
}

// Gives the value of the first header with this exact name. Reading stops at the first empty line,
// so a body line that looks like a header is never taken; a missing header and an empty one both
// give "".
std::string Header(const std::string& file, const std::string& name) {
  std::istringstream lines(file);
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  }
  return "";
}

TEST(QueueCommands, RecipientsAsPeopleWriteThemAreStoredInTheProgramsForm) {
  support::TempDir temp;
  const struct {
    std::string written, stored;
    int exit_code;
  } cases[] = {
      {"06 12 34 56 78", "0612345678", 0},     {"06.12.34.56.78", "0612345678", 0},
      {"07-12-34-56-78", "0712345678", 0},     {"+33612345678", "0033612345678", 0},
      {"+33 6 12-34-56-78", "0033612345678", 0}, {"0033 6 12 34 56 78", "0033612345678", 0},
      {"+33 (0)6 12 34 56 78", "", 2},         {"08 12 34 56 78", "", 2},
      {"06 12 34 56 7", "", 2},
  };
  for (const auto& c : cases) {
    const auto added = Queue(temp.Path(), {"add", c.written, "Bonjour"});
    EXPECT_EQ(added.exit_code, c.exit_code) << c.written << ": " << added.standard_error;
    // A refused recipient prints no id to look up, so the case ends once the error is seen to
    // explain the accepted form.
    if (c.exit_code != 0) {
      EXPECT_NE(added.standard_error.find("\"+33 6 12 34 56 78\" is written 0033612345678"), std::string::npos)
          << added.standard_error;
      continue;
    }
    // The first line that add prints is the message's id, which is also its file name in
    // outgoing/.
    const std::string id = added.standard_output.substr(0, added.standard_output.find('\n'));
    EXPECT_EQ(Header(e2e::ReadFileBytes(temp.Path() / "outgoing" / id), "To"), c.stored) << c.written;
  }
  // A dropped file in a written form is read in the program's form too.
  e2e::WriteFile(temp.Path() / "outgoing" / "dropped", "To: +33 6 12 34 56 78\n\nBonjour\n");
  const auto shown = Queue(temp.Path(), {"show", "--json", "dropped"});
  EXPECT_NE(shown.standard_output.find("\"recipient\":\"0033612345678\""), std::string::npos)
      << shown.standard_output;
}

// The exit status follows the convention of monitoring plugins: 0 OK, 1 WARNING, 2 CRITICAL, 3
// UNKNOWN. The test takes one spool through its states in order: absent, served by two workers of
// which one is ready, then with none ready.
TEST(QueueCommands, CheckSaysTheQueuesStateInOneLineAndItsExitStatus) {
  support::TempDir temp;
  const fs::path spool = temp.Path() / "spool";
  const auto check = [&](std::vector<std::string> more) {
    std::vector<std::string> arguments = {"check"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return Queue(spool, arguments);
  };
  auto result = check({});
  EXPECT_EQ(result.exit_code, 3);
  // rfind with position 0 compares the start of the line only, so what follows the expected text
  // is free to vary.
  EXPECT_EQ(result.standard_output.rfind("OSTREL-QUEUE UNKNOWN - no spool at " + spool.string(), 0), 0u)
      << result.standard_output;

  fs::create_directory(spool);
  e2e::WriteFile(temp.Path() / "queue.conf", "");
  // Queued before the workers start. The worker that has its device runs /bin/false, which sends
  // nothing, and its retry delay of 3600 s keeps the message in the queue, so the checks below can
  // count on "1 queued".
  ASSERT_EQ(Queue(spool, {"add", "0612345678", "one"}).exit_code, 0);
  // Two workers: one that lives and has its device, one whose device is missing.
  e2e::ChildProcess ready(OSTREL_QUEUE_BINARY, {"run", "--spool", spool.string(), "--config", "", "--port",
                                                "/dev/null", "--program", "/bin/false", "--retry-delay", "3600"});
  e2e::ChildProcess missing(OSTREL_QUEUE_BINARY, {"run", "--spool", spool.string(), "--config", "", "--port",
                                                  (temp.Path() / "gone").string(), "--program", "/bin/true"});
  // Workers record their state some time after they start. This waits up to 100 * 100 ms = 10 s
  // for both; on a timeout the loop just ends and the counts below fail.
  for (int i = 0; i < 100 && queue::ReadWorkerStates({spool.string()}).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One ready modem of two is enough by default, but not with --min-ready 2. An age of 100000 is
  // far above that of a message just queued. An age that is no number exits 3, because the 2 that
  // add gives for a bad recipient would read as CRITICAL here.
  const struct {
    std::vector<std::string> options;
    int exit_code;
    const char* line;
  } cases[] = {
      {{}, 0, "OSTREL-QUEUE OK - 1 queued, 1 of 2 modems ready | queued=1 oldest="},
      {{"--min-ready", "2"}, 1, "OSTREL-QUEUE WARNING - 1 queued, 1 of 2 modems ready"},
      {{"--warning-age", "100000"}, 0, "OSTREL-QUEUE OK"},
      {{"--warning-age", "x"}, 3, ""},
  };
  for (const auto& c : cases) {
    result = check(c.options);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.standard_output << result.standard_error;
    EXPECT_EQ(result.standard_output.rfind(c.line, 0), 0u) << result.standard_output;
  }
  // A worker that died reads as stopped: none ready is critical.
  ::kill(ready.Pid(), SIGKILL);
  // SIGKILL leaves the worker no chance to record its own end, so "stopped" has to be worked out
  // by whoever reads its state. The dead worker still counts in "of 2".
  ASSERT_TRUE(ready.WaitExit(5000));
  result = check({});
  EXPECT_EQ(result.exit_code, 2) << result.standard_output;
  EXPECT_EQ(result.standard_output.rfind("OSTREL-QUEUE CRITICAL - ", 0), 0u) << result.standard_output;
  EXPECT_NE(result.standard_output.find("0 of 2 modems ready | "), std::string::npos) << result.standard_output;
  const auto status = Queue(spool, {"status", "--json"});
  EXPECT_NE(status.standard_output.find("\"state\":\"stopped\""), std::string::npos) << status.standard_output;
  EXPECT_NE(status.standard_output.find("\"state\":\"device-missing\""), std::string::npos) << status.standard_output;
}

// Numeric users and groups that no other test uses.
constexpr int kOwner = 61101, kMember = 61102, kOutsider = 61103, kGroup = 61100;

// Runs the queue program under another user id, with a group id of the same number. Only a member
// gets kGroup, as a supplementary group; for others the list is cleared, or the process would keep
// the groups of root. The words after the binary's path go to the queue program, so setpriv's
// options must come first.
e2e::RunResult As(int user, bool member, const fs::path& spool, std::vector<std::string> arguments) {
  std::vector<std::string> words = {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
                                    member ? "--groups=" + std::to_string(kGroup) : "--clear-groups",
                                    OSTREL_QUEUE_BINARY};
  arguments.insert(arguments.begin() + 1, {"--spool", spool.string()});
  words.insert(words.end(), arguments.begin(), arguments.end());
  return e2e::Run("/usr/bin/setpriv", words);
}

TEST(QueueCommands, UsersOutsideTheGroupAreToldToJoinItAndRetryTellsWhoMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: users of their own need root (setpriv)";
  support::TempDir temp;
  // Others may pass through the temporary folder but not list it; without this the test's users
  // could not reach the spool at all.
  fs::permissions(temp.Path(), fs::perms::owner_all | fs::perms::others_exec);
  // The spool as the package lays it out: the top folder not open to others, outgoing/ 3770.
  const fs::path spool = temp.Path() / "spool";
  fs::create_directory(spool);
  ASSERT_EQ(::chown(spool.c_str(), kOwner, kGroup), 0);
  // Set-group-ID, so that its folders belong to the group as the package's do.
  ::chmod(spool.c_str(), 02750);
  // Run as the owner so that the folders it makes belong to kOwner. It must come before the next
  // line, which writes into failed/.
  ASSERT_EQ(As(kOwner, true, spool, {"add", "0612345678", "first"}).exit_code, 0);  // makes its folders
  e2e::WriteFile(spool / "failed" / "m", "To: 0612345678\nFailed: 2027-01-01T00:00:00+00:00\n\nhello\n");
  // The test runs as root, so the file it wrote is handed to the owner, like a message that the
  // queue's workers had filed.
  ASSERT_EQ(::chown((spool / "failed" / "m").c_str(), kOwner, kGroup), 0);

  // The ids have no names on the system, so the expected text shows the numbers: group '61100' and
  // adduser 61103 61100.
  const std::string hint = "only members of the group '" + std::to_string(kGroup) + "' may use the spool " +
                           spool.string() + ": join it (adduser " + std::to_string(kOutsider) + " " +
                           std::to_string(kGroup) + "), then log in again";
  // The message m does exist, so show and retry are refused for want of access and not because the
  // id is unknown.
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"add", "0612345678", "hello"}, {"status"}, {"list"}, {"show", "m"}, {"retry", "m"}}) {
    const auto refused = As(kOutsider, false, spool, command);
    EXPECT_EQ(refused.exit_code, 1) << command[0];
    EXPECT_NE(refused.standard_error.find(hint), std::string::npos) << command[0] << ": " << refused.standard_error;
  }
  const auto probe = As(kOutsider, false, spool, {"check"});
  EXPECT_EQ(probe.exit_code, 3);
  // The probe gives the same hint on standard output, where monitoring reads it, and exits 3: a
  // spool it may not read says nothing about the queue's health.
  EXPECT_NE(probe.standard_output.find("OSTREL-QUEUE UNKNOWN - " + hint), std::string::npos) << probe.standard_output;

  // A member queues and reads, and is told who may retry.
  EXPECT_EQ(As(kMember, true, spool, {"add", "0612345678", "hello"}).exit_code, 0);
  EXPECT_EQ(As(kMember, true, spool, {"show", "m"}).exit_code, 0);
  // Membership is enough to add and show, not to retry. The refusal must also leave the message in
  // failed/, or the owner's retry below would find nothing to move.
  const auto retry = As(kMember, true, spool, {"retry", "m"});
  EXPECT_EQ(retry.exit_code, 1);
  EXPECT_NE(retry.standard_error.find("only the user '" + std::to_string(kOwner) +
                                      "' (the queue's workers) and root may retry a message: sudo -u " +
                                      std::to_string(kOwner) + " ostrel-queue retry ID"),
            std::string::npos)
      << retry.standard_error;
  EXPECT_TRUE(fs::exists(spool / "failed" / "m"));
  EXPECT_EQ(As(kOwner, true, spool, {"retry", "m"}).exit_code, 0);
  // The retried message keeps its id as its name in outgoing/.
  EXPECT_TRUE(fs::exists(spool / "outgoing" / "m"));
}

}  // namespace
