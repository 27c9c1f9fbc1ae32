// Several hosts on one database: three network namespaces of the test's own
// on a bridge of its own (in a fifth namespace), the database in a fourth;
// each host its own worker, host id and state folder, its calls a program
// that notes them. A burst queued on all three is called once each, spread
// over the hosts; a host cut from the database by nftables during a call
// finishes it, another host files it unknown once its lease runs out, and
// its real outcome replaces the unknown once the link is back. Root only.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "store/store_fixture.h"
#include "e2e/program_harness.h"
#include "queue/queue_calls.h"
#include "support/files.h"
#include "support/network_namespaces.h"
#include "support/vmodem_harness.h"

namespace store_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kHosts = 3;

class Hosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: network namespaces need root";
    if (support::PostgresBinDir().empty()) GTEST_SKIP() << "SKIPPED: PostgreSQL's server programs are not installed";
    network_ = std::make_unique<support::TNetworkNamespaces>(kHosts);
    if (!network_->Ready()) GTEST_SKIP() << "SKIPPED: no network namespaces here: " << network_->Problem();
    server_ = std::make_unique<support::TPostgresServer>(
        support::TServerPlace{network_->Exec(0), support::TNetworkNamespaces::Address(0), "10.77.0.0/24"});
    ASSERT_TRUE(server_->Running()) << server_->Problem();
    ASSERT_EQ(server_->Psql("CREATE DATABASE ostrel"), 0);
    queue::pg::TConnection connection(server_->SocketUrl("ostrel"));
    ASSERT_EQ(queue::pg::InitSchema(connection).Error, "");
    std::ofstream program(temp_.File("program"));
    program << "#!/bin/sh\nprintf '%s|%s\\n' \"$(printf %s \"$2\")\" \"$OSTREL_TEST_HOST\" >> " << temp_.File("calls")
            << "\nsleep 0.5\nwhile [ -e " << temp_.File("hold") << " ]; do sleep 0.05; done\n"
            << "printf 'OUTCOME=sent\\nSTEP=done\\nRESULT=ok\\n' > \"$OSTREL_REPORT\"\n";
    program.close();
    fs::permissions(temp_.File("program"), fs::perms::owner_all);
    support::WriteFile(temp_.File("queue.conf"), "[queue]\n");
  }

  // A worker on each host; `devices` their modems (the calls' program notes its calls otherwise).
  void StartWorkers(const std::vector<std::string>& devices = {}, const std::string& program = "") {
    for (int host = 1; host <= kHosts; ++host) {
      const std::string device = devices.empty() ? "/dev/ttyVM" + std::to_string(host) : devices[host - 1];
      const std::string id = "host-" + std::to_string(host);
      workers_.push_back(std::make_unique<e2e::ChildProcess>(
          "/bin/sh", std::vector<std::string>{
                         "-c", "OSTREL_TEST_HOST=" + id + " exec " + network_->Exec(host) + " " + OSTREL_QUEUE_BINARY +
                                   " run --store " + server_->Url("ostrel") + " --state " + temp_.File(id) +
                                   " --host-id " + id + " --port " + device + " --program " +
                                   (program.empty() ? temp_.File("program") : program) + " --config " +
                                   temp_.File("queue.conf") +
                                   " --lease 6 2>>" + temp_.File(id + ".log")}));
    }
  }

  std::string Add(int host, const std::string& text) {
    std::string output;
    EXPECT_EQ(support::ShellStatus(network_->Exec(host) + " " + OSTREL_QUEUE_BINARY + " add --store " +
                                       server_->Url("ostrel") + " 0612345678 '" + text + "'",
                                   &output),
              0)
        << output;
    return output.substr(0, output.find('\n'));
  }

  // Each call: its text and host.
  std::vector<std::pair<std::string, std::string>> Calls() const {
    std::vector<std::pair<std::string, std::string>> calls;
    std::ifstream file(temp_.File("calls"));
    for (std::string line; std::getline(file, line);) {
      const size_t bar = line.rfind('|');
      if (bar != std::string::npos) calls.emplace_back(line.substr(0, bar), line.substr(bar + 1));
    }
    return calls;
  }

  std::string Select(const std::string& sql) const {
    std::string output;
    server_->Psql(sql, &output, "ostrel");
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }

  // Waits for `done` within a bound that only keeps a broken build from hanging.
  static bool Within(std::chrono::seconds bound, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  support::TempDir temp_;
  std::unique_ptr<support::TNetworkNamespaces> network_;
  std::unique_ptr<support::TPostgresServer> server_;
  std::vector<std::unique_ptr<e2e::ChildProcess>> workers_;  // ended before the network
};

TEST_F(Hosts, ABurstQueuedOnEveryHostIsCalledOnceEachSpreadOverTheHosts) {
  StartWorkers();
  std::vector<std::string> texts;
  for (int i = 0; i < 12; ++i) texts.push_back("burst " + std::to_string(i));
  for (size_t i = 0; i < texts.size(); ++i) Add(1 + static_cast<int>(i) % kHosts, texts[i]);
  ASSERT_TRUE(Within(180s, [&] { return Select("SELECT count(*) FROM ostrel_messages WHERE state = 'sent'") == "12"; }));
  std::map<std::string, int> called;
  std::set<std::string> hosts;
  for (const auto& [text, host] : Calls()) {
    ++called[text];
    hosts.insert(host);
  }
  for (const auto& text : texts) EXPECT_EQ(called[text], 1) << text;
  EXPECT_EQ(Calls().size(), texts.size());
  EXPECT_GE(hosts.size(), 2u);
}

TEST_F(Hosts, AHostCutOffDuringItsCallFilesItsOutcomeOnceTheLinkIsBack) {
  support::WriteFile(temp_.File("hold"), "");
  StartWorkers();
  const std::string id = Add(1, "through the cut");
  ASSERT_TRUE(Within(60s, [&] { return Calls().size() == 1; }));
  const std::string host = Calls()[0].second;
  const int cut = host.back() - '0';
  ASSERT_TRUE(network_->Cut(cut, true));
  fs::remove(temp_.File("hold"));  // the call ends while its host is cut off
  const fs::path reports = temp_.File(host + "/reports");
  ASSERT_TRUE(Within(60s, [&] { return fs::exists(reports) && !fs::is_empty(reports); }));
  // Another host ends the lease that ran out: never sent again by itself.
  ASSERT_TRUE(Within(60s, [&] { return Select("SELECT state FROM ostrel_messages WHERE id = '" + id + "'") == "unknown"; }));
  const std::string after = Add(cut % kHosts + 1, "while it is cut off");
  ASSERT_TRUE(Within(60s, [&] { return Calls().size() == 2; }));
  EXPECT_NE(Calls()[1].second, host);
  ASSERT_TRUE(network_->Cut(cut, false));
  ASSERT_TRUE(Within(120s, [&] { return Select("SELECT state FROM ostrel_messages WHERE id = '" + id + "'") == "sent"; }))
      << support::ReadFileBytes(temp_.File(host + ".log"));
  EXPECT_NE(Select("SELECT string_agg(event, ';') FROM ostrel_history WHERE message_id = '" + id + "'")
                .find("replacing the unknown"),
            std::string::npos);
  EXPECT_TRUE(Within(60s, [&] { return fs::is_empty(reports); }));
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(Hosts, PostgreSQLRestartedInTheMiddleOfABurstLosesNothingAndCallsNothingTwice) {
  StartWorkers();
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(Add(1 + i % kHosts, "restart " + std::to_string(i)));
  ASSERT_TRUE(Within(60s, [&] { return Calls().size() >= 3; }));
  ASSERT_TRUE(server_->Stop());  // at once, as a crash
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(server_->Start());
  const std::string settled = "SELECT count(*) FROM ostrel_messages WHERE state IN ('sent', 'unknown')";
  ASSERT_TRUE(Within(180s, [&] { return Select(settled) == "12"; })) << Select("SELECT state FROM ostrel_messages");
  std::map<std::string, int> called;
  for (const auto& [text, host] : Calls()) ++called[text];
  for (int i = 0; i < 12; ++i) EXPECT_EQ(called["restart " + std::to_string(i)], 1) << i;
  // Every call ended with its host alive: each outcome is known.
  EXPECT_EQ(Select("SELECT count(*) FROM ostrel_messages WHERE state = 'sent'"), "12");
}

TEST_F(Hosts, EveryProcessOfOneHostKilledLeavesItsCallUnknownAndTheOthersSendTheRest) {
  support::WriteFile(temp_.File("hold"), "");
  StartWorkers();
  const std::string id = Add(1, "its host dies");
  ASSERT_TRUE(Within(60s, [&] { return Calls().size() == 1; }));
  const std::string host = Calls()[0].second;
  const int dead = host.back() - '0';
  // Everything that runs in that host's namespace: its worker and its call.
  ASSERT_EQ(support::ShellStatus("ip netns pids " + network_->Name(dead) + " | xargs -r kill -9"), 0);
  fs::remove(temp_.File("hold"));
  for (int i = 0; i < 3; ++i) Add(dead % kHosts + 1, "after the death " + std::to_string(i));
  ASSERT_TRUE(Within(120s, [&] { return Select("SELECT count(*) FROM ostrel_messages WHERE state = 'sent'") == "3"; }));
  ASSERT_TRUE(Within(60s, [&] { return Select("SELECT state FROM ostrel_messages WHERE id = '" + id + "'") == "unknown"; }));
  EXPECT_EQ(Calls().size(), 4u);
  for (size_t i = 1; i < Calls().size(); ++i) EXPECT_NE(Calls()[i].second, host);
}

TEST_F(Hosts, RealCallsOnTheVirtualModemOfEachHostReachTheirModemsOnceEach) {
  e2e::ProgramFolder program;
  std::vector<std::unique_ptr<e2e::Vmodem>> modems;
  std::vector<std::string> devices;
  for (int host = 1; host <= kHosts; ++host) {
    modems.push_back(std::make_unique<e2e::Vmodem>(std::vector<std::string>{
        "--calls", "2", "--lifetime", "300", "--log", temp_.File("modem" + std::to_string(host) + ".log")}));
    ASSERT_FALSE(modems.back()->DevicePath().empty());
    devices.push_back(modems.back()->DevicePath());
  }
  StartWorkers(devices, program.Program().string());
  for (int i = 0; i < 2 * kHosts; ++i) Add(1 + i % kHosts, "modem call " + std::to_string(i));
  ASSERT_TRUE(Within(std::chrono::seconds(4 * queue_calls::kCallMs / 1000), [&] {
    return Select("SELECT count(*) FROM ostrel_messages WHERE state = 'sent'") == std::to_string(2 * kHosts);
  })) << Select("SELECT string_agg(state || ' ' || coalesce(cause, ''), ', ') FROM ostrel_messages");
  std::multiset<std::string> received;
  int modems_used = 0;
  for (int host = 1; host <= kHosts; ++host) {
    const auto texts = queue_calls::Fields(temp_.File("modem" + std::to_string(host) + ".log"), "part1");
    received.insert(texts.begin(), texts.end());
    modems_used += !texts.empty();
  }
  for (int i = 0; i < 2 * kHosts; ++i) EXPECT_EQ(received.count("modem call " + std::to_string(i)), 1u) << i;
  EXPECT_EQ(received.size(), 2u * kHosts);
  EXPECT_GE(modems_used, 2);
  workers_.clear();  // before their modems
}

}  // namespace
}  // namespace store_test
