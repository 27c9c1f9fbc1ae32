// ostrel-queue over a real PostgreSQL: init, add and the workers of several
// hosts (each its own host id and state folder), their calls a small program
// that notes each call and writes its report. Faults: a worker killed during
// its call, the database gone during a call and back.

#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "store/store_fixture.h"
#include "support/files.h"
#include "support/syslog_socket.h"

namespace store_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process of the test's own, ended at the end of the test.
struct TProcess {
  pid_t Pid = -1;
  ~TProcess() { End(SIGKILL); }
  void End(int signal) {
    if (Pid <= 0) return;
    ::kill(Pid, signal);
    ::waitpid(Pid, nullptr, 0);
    Pid = -1;
  }
};

class StoreWorkers : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Program(0s);
    support::WriteFile(Config(), "[queue]\n");
  }

  // The workers' configuration, of the test's own.
  std::string Config() const { return temp_.File("queue.conf"); }

  // The calls' program: notes its call (the text, its pid), waits `pause` or
  // until the file "go" exists when `pause` is 0 and go is asked, then
  // reports sent.
  void Program(std::chrono::milliseconds pause, bool wait_for_go = false) {
    std::ofstream program(temp_.File("program"));
    // The text without the line break it ends with, as the queue's fixture notes it.
    program << "#!/bin/sh\nprintf '%s|%s\\n' \"$(printf %s \"$2\")\" $$ >> " << temp_.File("calls") << "\n";
    if (pause.count() > 0) program << "sleep " << pause.count() / 1000.0 << "\n";
    if (wait_for_go) program << "while [ ! -e " << temp_.File("go") << " ]; do sleep 0.05; done\n";
    program << "printf 'OUTCOME=sent\\nSTEP=done\\nRESULT=ok\\n' > \"$OSTREL_REPORT\"\nexit 0\n";
    program.close();
    fs::permissions(temp_.File("program"), fs::perms::owner_all);
  }

  // ostrel-queue with `args`; its exit status, what it printed in `output`.
  int Queue(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::string command = std::string(OSTREL_QUEUE_BINARY);
    for (const auto& arg : args) command += " '" + arg + "'";
    return support::ShellStatus(command, output);
  }

  void StartWorker(TProcess& process, const std::string& host, const std::string& modem, int lease = 30) {
    const std::string state = temp_.File("state-" + host);
    process.Pid = ::fork();
    if (process.Pid == 0) {
      const std::string lease_text = std::to_string(lease);
      ::execl(OSTREL_QUEUE_BINARY, "ostrel-queue", "run", "--store", Url().c_str(), "--state", state.c_str(),
              "--host-id", host.c_str(), "--port", modem.c_str(), "--program", temp_.File("program").c_str(),
              "--lease", lease_text.c_str(), "--config", Config().c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  // The calls made so far: text and the pid of its program.
  std::vector<std::pair<std::string, pid_t>> Calls() const {
    std::vector<std::pair<std::string, pid_t>> calls;
    std::ifstream file(temp_.File("calls"));
    for (std::string line; std::getline(file, line);) {
      const size_t bar = line.rfind('|');
      calls.emplace_back(line.substr(0, bar), std::stoi(line.substr(bar + 1)));
    }
    return calls;
  }

  // Waits for `done` within a bound that only keeps a broken build from hanging.
  static bool Within(std::chrono::seconds bound, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::string Add(const std::string& text) {
    std::string output;
    EXPECT_EQ(Queue({"add", "--store", Url(), "0612345678", text}, &output), 0) << output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }

  std::string StateOf(const std::string& id) { return Select("SELECT state FROM ostrel_messages WHERE id = '" + id + "'"); }

  support::TempDir temp_;
};

TEST_F(StoreWorkers, InitSaysWhatItDidAndPasswordsOnTheCommandLineAreRefused) {
  std::string output;
  EXPECT_EQ(Queue({"init", "--store", Url()}, &output), 0);
  EXPECT_NE(output.find("at version 1 already"), std::string::npos) << output;
  EXPECT_EQ(Queue({"init", "--store", server_->Url("ostrel", "postgres:secret")}, &output), 2);
  EXPECT_NE(output.find("password"), std::string::npos) << output;
  EXPECT_EQ(Select("SELECT count(*) FROM ostrel_messages"), "0");
  EXPECT_EQ(Queue({"init", "--store", server_->Url("none")}, &output), 1);
  EXPECT_NE(output.find("cannot connect"), std::string::npos) << output;
  EXPECT_EQ(Queue({"add", "--store", Url(), "06 12 AB", "x"}, &output), 2);
  EXPECT_EQ(Queue({"init"}, &output), 2);
}

TEST_F(StoreWorkers, MessagesQueuedAreSentOnceEachByTheWorkersOfTwoHosts) {
  Program(300ms);
  TProcess a, b;
  StartWorker(a, "host-a", "/dev/ttyVM0");
  StartWorker(b, "host-b", "/dev/ttyVM1");
  std::vector<std::string> texts;
  for (int i = 0; i < 12; ++i) texts.push_back("burst " + std::to_string(i));
  for (const auto& text : texts) Add(text);
  ASSERT_TRUE(Within(120s, [&] { return Select("SELECT count(*) FROM ostrel_messages WHERE state = 'sent'") == "12"; }));
  std::map<std::string, int> received;
  for (const auto& [text, pid] : Calls()) ++received[text];
  for (const auto& text : texts) EXPECT_EQ(received[text], 1) << text;
  EXPECT_EQ(Calls().size(), texts.size());
  EXPECT_EQ(Select("SELECT count(DISTINCT claimed_host) FROM ostrel_messages"), "2");
  EXPECT_EQ(Select("SELECT string_agg(state, ',' ORDER BY host) FROM ostrel_workers"), "ready,ready");
  a.End(SIGTERM);
  b.End(SIGTERM);
  EXPECT_TRUE(fs::is_empty(temp_.File("state-host-a/reports")));
}

TEST_F(StoreWorkers, AWorkerKilledDuringItsCallLeavesTheMessageUnknownForEveryOtherHost) {
  Program(0s, true);
  TProcess a, b;
  StartWorker(a, "host-a", "/dev/ttyVM0", 3);
  const std::string id = Add("killed with its worker");
  ASSERT_TRUE(Within(60s, [&] { return Calls().size() == 1; }));
  a.End(SIGKILL);
  ::kill(Calls()[0].second, SIGKILL);  // the call dies with its host
  StartWorker(b, "host-b", "/dev/ttyVM1", 3);
  ASSERT_TRUE(Within(60s, [&] { return StateOf(id) == "unknown"; }));
  Add("after the kill");
  ASSERT_TRUE(Within(60s, [&] { return Calls().size() == 2; }));
  EXPECT_EQ(Calls()[1].first, "after the kill");
  EXPECT_EQ(StateOf(id), "unknown");
}

TEST_F(StoreWorkers, AnOutcomeReachedWhileTheDatabaseIsDownIsFiledOnceItIsBack) {
  Program(0s, true);
  TProcess a;
  StartWorker(a, "host-a", "/dev/ttyVM0");
  const std::string id = Add("through a partition");
  ASSERT_TRUE(Within(60s, [&] { return Calls().size() == 1; }));
  ASSERT_TRUE(server_->Stop());
  support::WriteFile(temp_.File("go"), "");
  const fs::path reports = temp_.File("state-host-a/reports");
  const fs::path state = temp_.File("state-host-a/spool/workers/ttyVM0.state");
  ASSERT_TRUE(Within(60s, [&] { return fs::exists(reports) && !fs::is_empty(reports); }));
  ASSERT_TRUE(Within(60s, [&] {
    return support::ReadFileBytes(state).find("store-unreachable") != std::string::npos;
  })) << support::ReadFileBytes(state);
  ASSERT_TRUE(server_->Start());
  ASSERT_TRUE(Within(120s, [&] { return StateOf(id) == "sent"; }));
  EXPECT_TRUE(Within(60s, [&] { return fs::is_empty(reports); }));
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(StoreWorkers, StatusListShowCheckAndRetryReadTheDatabaseAsTheyReadAFolder) {
  const std::string sent = Add("sent first");
  std::string output;
  ASSERT_EQ(Queue({"run", "--store", Url(), "--state", temp_.File("state"), "--host-id", "host-a", "--port",
                   "/dev/ttyVM0", "--program", temp_.File("program"), "--config", Config(), "--once"},
                  &output),
            0)
      << output;
  const std::string queued = Add("still queued");

  std::string folder_json, store_json;
  fs::create_directory(temp_.File("spool"));
  ASSERT_EQ(Queue({"status", "--json", "--spool", temp_.File("spool")}, &folder_json), 0) << folder_json;
  ASSERT_EQ(Queue({"status", "--json", "--store", Url()}, &store_json), 0) << store_json;
  const auto folder = nlohmann::json::parse(folder_json), store = nlohmann::json::parse(store_json);
  std::vector<std::string> folder_keys, store_keys;
  for (const auto& [key, value] : folder.items()) folder_keys.push_back(key);
  for (const auto& [key, value] : store.items()) store_keys.push_back(key);
  EXPECT_EQ(store_keys, folder_keys);
  EXPECT_EQ(store["queued"], 1);
  EXPECT_EQ(store["sent"], 1);
  ASSERT_EQ(store["workers"].size(), 1u);
  EXPECT_EQ(store["workers"][0]["device"], "host-a:/dev/ttyVM0");
  EXPECT_EQ(store["workers"][0]["state"], "stopped");

  ASSERT_EQ(Queue({"list", "--store", Url()}, &output), 0);
  EXPECT_EQ(output.find("queued\t" + queued + "\t0612345678\tnormal\t"), 0u) << output;
  EXPECT_NE(output.find("\nsent\t" + sent + "\t0612345678\tnormal\t"), std::string::npos) << output;
  ASSERT_EQ(Queue({"show", "--store", Url(), sent}, &output), 0);
  EXPECT_NE(output.find("State: sent\n"), std::string::npos) << output;
  EXPECT_NE(output.find("Result: ok\n"), std::string::npos) << output;
  EXPECT_NE(output.find("Modem: host-a:/dev/ttyVM0\n"), std::string::npos) << output;
  EXPECT_EQ(Queue({"show", "--store", Url(), "none"}, &output), 1);
  EXPECT_EQ(Queue({"check", "--store", Url()}, &output), 2);
  EXPECT_EQ(output.rfind("OSTREL-QUEUE CRITICAL", 0), 0u) << output;

  EXPECT_EQ(Queue({"retry", "--store", Url(), sent}, &output), 1);
  Select("UPDATE ostrel_messages SET state = 'expired' WHERE id = '" + queued + "'");
  EXPECT_EQ(Queue({"retry", "--store", Url(), queued}, &output), 2);
  EXPECT_NE(output.find("has expired"), std::string::npos) << output;
  EXPECT_EQ(Queue({"retry", "--store", Url(), "--expires", "1h", queued}, &output), 0) << output;
  EXPECT_EQ(StateOf(queued), "queued");
  EXPECT_EQ(Select("SELECT expires_at > now() + interval '50 minutes' FROM ostrel_messages WHERE id = '" + queued +
                   "'"),
            "t");
}

// SIGHUP and OnFiled= as with the folder spool: a file that does not read
// keeps the values in use, one that does gives the next claim its values and
// the call in progress goes on, never signalled; the hook hears of each filing.
TEST_F(StoreWorkers, ReloadGivesTheNextClaimItsValuesAndTheHookHearsOfEachFiling) {
  const std::string notes = temp_.File("notes"), hook = temp_.File("hook");
  fs::create_directory(notes);
  support::WriteFile(hook, "#!/bin/sh\nenv | grep -E '^OSTREL_(STATE|ID|RECIPIENT|FILE|RESULT|CAUSE)=' | sort > " +
                               notes + "/$OSTREL_STATE.$OSTREL_ID\n");
  fs::permissions(hook, fs::perms::owner_all);
  // "first" waits for go and notes a SIGHUP it hears; "busy" is not sent.
  support::WriteFile(temp_.File("program"),
                     "#!/bin/sh\ntrap 'echo hup >> " + temp_.File("hup") +
                         "' HUP\nprintf '%s|%s\\n' \"$(printf %s \"$2\")\" $$ >> " +
                         temp_.File("calls") + "\ncase \"$2\" in\nbusy*) printf 'OUTCOME=not-sent\\nSTEP=dial\\n"
                         "CAUSE=busy\\n' > \"$OSTREL_REPORT\"; exit 1;;\nesac\nwhile [ ! -e " + temp_.File("go") +
                         " ]; do sleep 0.05; done\nprintf 'OUTCOME=sent\\nSTEP=done\\nRESULT=ok\\n' > "
                         "\"$OSTREL_REPORT\"\nexit 0\n");
  fs::permissions(temp_.File("program"), fs::perms::owner_all);
  support::WriteFile(Config(), "[queue]\nRetryDelay=0\nAttempts=5\n");
  support::TSyslogSocket syslog;
  ::setenv("OSTREL_SYSLOG_SOCKET", syslog.Path().c_str(), 1);
  TProcess worker;
  StartWorker(worker, "host-a", "/dev/ttyVM0");
  ::unsetenv("OSTREL_SYSLOG_SOCKET");
  std::string lines;
  const auto logged = [&](const std::string& text) {
    return Within(30s, [&] {
      for (const auto& line : syslog.Lines(0)) lines += line + "\n";
      return lines.find(text) != std::string::npos;
    });
  };

  const std::string first = Add("first");
  ASSERT_TRUE(Within(60s, [&] { return Calls().size() == 1; }));
  support::WriteFile(Config(), "[queue]\nAttempts=none\n");
  ::kill(worker.Pid, SIGHUP);
  EXPECT_TRUE(logged("configuration not reloaded, the values in use are kept: " + Config() +
                     ": Attempts=none: a number from 1 to 1000 is needed"))
      << lines;
  support::WriteFile(Config(), "[queue]\nRetryDelay=0\nAttempts=1\nOnFiled=" + hook + "\n");
  ::kill(worker.Pid, SIGHUP);
  EXPECT_TRUE(logged("configuration reloaded: RetryDelay=0 Attempts=1 OnFiled=" + hook)) << lines;
  support::WriteFile(temp_.File("go"), "");
  ASSERT_TRUE(Within(60s, [&] { return StateOf(first) == "sent"; }));
  // Attempts=1: not sent once is final.
  const std::string busy = Add("busy");
  ASSERT_TRUE(Within(60s, [&] { return StateOf(busy) == "failed"; }));
  EXPECT_EQ(Select("SELECT attempts FROM ostrel_messages WHERE id = '" + busy + "'"), "1");

  ASSERT_TRUE(Within(30s, [&] { return fs::exists(notes + "/failed." + busy); }));
  ASSERT_TRUE(Within(30s, [&] { return fs::exists(notes + "/sent." + first); }));
  EXPECT_EQ(support::ReadFileBytes(notes + "/sent." + first),
            "OSTREL_CAUSE=\nOSTREL_FILE=\nOSTREL_ID=" + first +
                "\nOSTREL_RECIPIENT=0612345678\nOSTREL_RESULT=ok\nOSTREL_STATE=sent\n");
  EXPECT_NE(support::ReadFileBytes(notes + "/failed." + busy).find("OSTREL_CAUSE=busy\n"), std::string::npos);
  EXPECT_TRUE(logged("/dev/ttyVM0: hook " + hook + " for " + first + " (sent): exit 0")) << lines;
  EXPECT_FALSE(fs::exists(temp_.File("hup")));
  EXPECT_EQ(::waitpid(worker.Pid, nullptr, WNOHANG), 0);  // SIGHUP never ends it
}

TEST_F(StoreWorkers, MigrateMovesEachQueuedMessageOnceAndCopiesTheFiledOnes) {
  const std::string spool = temp_.File("spool");
  fs::create_directory(spool);
  std::string output, first, second;
  ASSERT_EQ(Queue({"add", "--spool", spool, "--priority", "high", "0612345678", "first"}, &first), 0) << first;
  ASSERT_EQ(Queue({"add", "--spool", spool, "0612345678", "second"}, &second), 0) << second;
  first.pop_back();
  second.pop_back();
  support::WriteFile(spool + "/failed/old", "To: 0612345678\nFailed: 2027-01-01T00:00:00Z\nCause: busy\n\nold\n");
  const std::string kept = support::ReadFileBytes(spool + "/outgoing/" + second);
  ASSERT_EQ(Queue({"migrate", "--from", spool, "--to", Url(), "--all"}, &output), 0) << output;
  EXPECT_NE(output.find("moved 2 queued message(s), copied 1 sent or failed; 0 already"), std::string::npos) << output;
  EXPECT_TRUE(fs::is_empty(spool + "/outgoing"));
  EXPECT_TRUE(fs::exists(spool + "/failed/old"));
  EXPECT_EQ(Select("SELECT string_agg(id || ' ' || state, ',' ORDER BY priority DESC, id) FROM ostrel_messages"),
            first + " queued," + second + " queued,old failed");
  // The same message dropped back is not queued twice.
  support::WriteFile(spool + "/outgoing/" + second, kept);
  ASSERT_EQ(Queue({"migrate", "--from", spool, "--to", Url()}, &output), 0) << output;
  EXPECT_NE(output.find("moved 0 queued message(s); 1 already in the store"), std::string::npos) << output;
  EXPECT_EQ(Select("SELECT count(*) FROM ostrel_messages"), "3");
  EXPECT_EQ(Queue({"migrate", "--from", spool}, &output), 2);
}

// A message being sent stays in the folder, named with why; once its call has
// ended (here with its worker killed before), the next run moves it, once.
TEST_F(StoreWorkers, MigrateLeavesAMessageBeingSentNamedAndMovesItOnceItsCallEnded) {
  const std::string spool = temp_.File("spool");
  fs::create_directory(spool);
  support::WriteFile(temp_.File("program"), "#!/bin/sh\nprintf '%s|%s\\n' \"$(printf %s \"$2\")\" $$ >> " +
                                                temp_.File("calls") + "\nwhile [ ! -e " + temp_.File("go") +
                                                " ]; do sleep 0.05; done\nprintf 'OUTCOME=not-sent\\nSTEP=dial\\n"
                                                "CAUSE=busy\\n' > \"$OSTREL_REPORT\"\nexit 1\n");
  fs::permissions(temp_.File("program"), fs::perms::owner_all);
  std::string id, output;
  ASSERT_EQ(Queue({"add", "--spool", spool, "0612345678", "during the move"}, &id), 0) << id;
  id.pop_back();
  TProcess worker;
  worker.Pid = ::fork();
  if (worker.Pid == 0) {
    ::execl(OSTREL_QUEUE_BINARY, "ostrel-queue", "run", "--spool", spool.c_str(), "--port", "/dev/null", "--program",
            temp_.File("program").c_str(), "--config", "", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(Within(60s, [&] { return Calls().size() == 1; }));

  ASSERT_EQ(Queue({"migrate", "--from", spool, "--to", Url()}, &output), 0) << output;
  EXPECT_NE(output.find(id + ": being sent by /dev/null since "), std::string::npos) << output;
  EXPECT_NE(output.find("stays in the folder: moved during its call it could be sent twice; run migrate again once "
                        "the call has ended"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("moved 0 queued message(s); 0 already in the store; 1 being sent stay in the folder"),
            std::string::npos)
      << output;
  EXPECT_EQ(Select("SELECT count(*) FROM ostrel_messages"), "0");

  // Its worker dies; the call ends after it, not sent, and no worker files it.
  worker.End(SIGKILL);
  support::WriteFile(temp_.File("go"), "");
  ASSERT_TRUE(Within(30s, [&] { return ::kill(Calls()[0].second, 0) != 0; }));
  ASSERT_EQ(Queue({"migrate", "--from", spool, "--to", Url()}, &output), 0) << output;
  EXPECT_NE(output.find(id + ": its call had ended with its worker; in the folder first: queued again"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("moved 1 queued message(s); 0 already in the store\n"), std::string::npos) << output;
  EXPECT_EQ(StateOf(id), "queued");
  EXPECT_EQ(Select("SELECT attempts FROM ostrel_messages WHERE id = '" + id + "'"), "1");
  EXPECT_TRUE(fs::is_empty(spool + "/outgoing"));
  EXPECT_TRUE(fs::is_empty(spool + "/work"));
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(StoreWorkers, StoreInTheConfigurationNamesTheDatabaseUnlessItsPasswordIsReadableByOthers) {
  support::WriteFile(Config(), "[queue]\nStore=" + Url() + "\nHostId=from-the-file\n");
  std::string output;
  ASSERT_EQ(Queue({"add", "--config", Config(), "0612345678", "through Store="}, &output), 0) << output;
  EXPECT_EQ(Select("SELECT count(*) FROM ostrel_messages"), "1");
  ASSERT_EQ(Queue({"run", "--config", Config(), "--state", temp_.File("state"), "--port", "/dev/ttyVM0", "--program",
                   temp_.File("program"), "--once"},
                  &output),
            0)
      << output;
  EXPECT_EQ(Select("SELECT claimed_host || ' ' || state FROM ostrel_messages"), "from-the-file sent");

  support::WriteFile(Config(), "[queue]\nStore=" + server_->Url("ostrel", "postgres:secret") + "\n");
  ::chmod(Config().c_str(), 0644);
  EXPECT_EQ(Queue({"status", "--config", Config()}, &output), 2);
  EXPECT_NE(output.find("Store= holds a password and others may read the file"), std::string::npos) << output;
  ::chmod(Config().c_str(), 0640);
  EXPECT_EQ(Queue({"status", "--config", Config()}, &output), 0) << output;
}

}  // namespace
}  // namespace store_test
