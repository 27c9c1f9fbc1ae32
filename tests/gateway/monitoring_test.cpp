// End to end with the monitoring world's own programs: a real Alertmanager
// whose webhook receiver is the gateway, its messages sent by a worker on a
// virtual modem, and a real Prometheus scraping the gateway's metrics. Each
// runs on loopback ports and folders of the test's own.

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "e2e/program_harness.h"
#include "gateway/gateway_harness.h"

namespace {

namespace fs = std::filesystem;
using gateway_test::Gateway;
using gateway_test::MessagesIn;
using gateway_test::Quoted;
using gateway_test::WaitUntil;
using nlohmann::json;

constexpr char kAlertmanager[] = "/usr/bin/prometheus-alertmanager";
constexpr char kPrometheus[] = "/usr/bin/prometheus";

// The longest text it makes, such as "2026-01-02T03:04:05Z", is 20 characters and a terminator,
// well inside the 32. gmtime fills a buffer shared by the whole process, so the conversion belongs
// on one thread.
std::string UtcTime(std::time_t when) {
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&when));
  return text;
}

// The fields a virtual modem received at `step`.
std::vector<std::string> Fields(const std::string& log, const std::string& step) {
  std::vector<std::string> fields;
  for (const auto& event : e2e::LogEvents(log)) {
    // The space after the step keeps "part1" from also matching a step such as "part10". An event
    // "FIELD part1 FIRING:1 x" yields "FIRING:1 x", and rfind with position 0 accepts the prefix
    // at the start only.
    const std::string prefix = "FIELD " + step + " ";
    if (event.rfind(prefix, 0) == 0) fields.push_back(event.substr(prefix.size()));
  }
  return fields;
}

// Each test gets a fresh gateway and folder. Alertmanager is started by the test body, so that its
// webhook URL can carry that test's recipients, and its handle is a local there: it goes before
// the folder and the gateway do.
class MonitoringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns from SetUp before the gateway is started, and googletest then leaves the
    // test body out.
    for (const char* program : {kAlertmanager, kPrometheus}) {
      if (::access(program, X_OK) != 0) GTEST_SKIP() << "SKIPPED: " << program << " is not installed (deps.sh --test)";
    }
    ASSERT_TRUE(gateway_.Start()) << support::ReadFileBytes(gateway_.LogFile());
  }

  // Alertmanager with the gateway's webhook as its one receiver, every group
  // sent a second after its first alert and a second after each change.
  std::unique_ptr<e2e::ChildProcess> StartAlertmanager(const std::string& query) {
    const fs::path folder = temp_.Path() / "alertmanager";
    fs::create_directories(folder / "data");
    // The recipients travel in the webhook's URL, through `query`, and the gateway's token as the
    // credentials of the Authorization header. Without send_resolved the second message of the
    // resolution test would not be sent, and the four hours keep a repeated alert out of any
    // test's run.
    support::WriteFile(folder / "alertmanager.yml",
                       "route:\n  receiver: sms\n  group_by: [alertname]\n  group_wait: 1s\n  group_interval: 1s\n"
                       "  repeat_interval: 4h\n"
                       "receivers:\n  - name: sms\n    webhook_configs:\n      - url: '" +
                           gateway_.Url("/v1/alertmanager" + query) +
                           "'\n        send_resolved: true\n        http_config:\n          authorization:\n"
                           "            credentials: " + Gateway::kToken + "\n");
    // Set before the process starts, because the readiness poll below already reads it through
    // AlertmanagerApi.
    alertmanager_port_ = gateway_test::FreePort();
    // The shell is there for the redirection of standard error; exec then puts Alertmanager in the
    // shell's place, so the child held here is the server itself and not a parent of it. The empty
    // cluster address turns clustering off, and with it a second listening port.
    auto process = std::make_unique<e2e::ChildProcess>(
        "/bin/sh", std::vector<std::string>{
                       "-c", std::string("exec ") + kAlertmanager + " --config.file=" +
                                 Quoted((folder / "alertmanager.yml").string()) + " --storage.path=" +
                                 Quoted((folder / "data").string()) + " --web.listen-address=127.0.0.1:" +
                                 std::to_string(alertmanager_port_) + " --cluster.listen-address= --log.level=warn 2>>" +
                                 Quoted((folder / "log").string())});
    // An EXPECT, since the fatal assertions of googletest need a function returning void. Callers
    // therefore test HasFailure() before they go on.
    const bool up = WaitUntil([&] { return AlertmanagerApi("GET", "/-/ready", "") == 200; }, 60000);
    EXPECT_TRUE(up) << support::ReadFileBytes(folder / "log");
    return process;
  }

  // Returns the HTTP status alone; the answer's body is dropped. While nothing listens yet curl
  // prints 000, which becomes 0, so a poll for 200 just tries again. The body is quoted for the
  // shell but the path is not, so a path must hold no shell characters.
  int AlertmanagerApi(const std::string& method, const std::string& path, const std::string& body) {
    const std::string code = CommandOutput(
        "curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X " + method +
        (body.empty() ? "" : " -H 'Content-Type: application/json' --data-binary " + Quoted(body)) +
        " http://127.0.0.1:" + std::to_string(alertmanager_port_) + path);
    return std::atoi(code.c_str());
  }

  // The alert DiskFull on db1, begun a minute ago; ended now when `resolved`.
  bool PostAlert(bool resolved) {
    const std::time_t now = std::time(nullptr);
    // Alertmanager knows an alert by its labels. Both posts carry the same ones and the same
    // start, so the second ends the first alert and does not open another.
    json alert = {{"labels", {{"alertname", "DiskFull"}, {"instance", "db1"}}},
                  {"annotations", {{"summary", "Disk full on db1"}}},
                  {"startsAt", UtcTime(started_)}};
    if (resolved) alert["endsAt"] = UtcTime(now);
    // The API takes a list of alerts, hence the explicit array around the single one.
    return AlertmanagerApi("POST", "/api/v2/alerts", json::array({alert}).dump()) == 200;
  }

  size_t Queued() const { return MessagesIn(gateway_.Spool() / "outgoing").size(); }
  // What the gateway counted for the webhook with `code`.
  int WebhookAnswers(int code) {
    // Looks for the whole sample name with its labels and reads the number right behind it:
    // `code="503"} 2` gives 2. A series that is not there yet counts as 0, so the waits can poll
    // from the start.
    const std::string metrics = gateway_.Get("/metrics", "").Body;
    const std::string line = "ostrel_gateway_requests_total{route=\"/v1/alertmanager\",code=\"" +
                             std::to_string(code) + "\"} ";
    const size_t at = metrics.find(line);
    return at == std::string::npos ? 0 : std::atoi(metrics.c_str() + at + line.size());
  }

  support::TempDir temp_;
  Gateway gateway_;
  int alertmanager_port_ = 0;
  // Taken once for each test, so that the firing post and the resolving post agree on when the
  // alert began.
  std::time_t started_ = std::time(nullptr) - 60;
};

TEST_F(MonitoringTest, AlertAndItsResolutionReachTheModemOnceEach) {
  // Tokens of this test's own for the calls, as the queue's tests write them.
  const fs::path config = temp_.Path() / "config";
  fs::create_directories(config / "ostrel");
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("OSTREL_SYSLOG_SOCKET", (temp_.Path() / "no-syslog").c_str(), 1);
  support::WriteFile(config / "ostrel" / "registry.reg",
                     "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\NORVALE\\NvlSms]\r\n\"Jetons\"=\"T101/T102\"\r\n");
  fs::permissions(config / "ostrel", fs::perms::owner_all);
  fs::permissions(config / "ostrel" / "registry.reg", fs::perms::owner_read | fs::perms::owner_write);
  e2e::ProgramFolder program;
  const std::string modem_log = (temp_.Path() / "modem.log").string();
  // Two calls, one for the firing message and one for the resolved one.
  e2e::Vmodem modem({"--calls", "2", "--lifetime", "300", "--log", modem_log});
  ASSERT_FALSE(modem.DevicePath().empty());
  e2e::ChildProcess worker(OSTREL_QUEUE_BINARY, {"run", "--spool", gateway_.Spool().string(), "--port",
                                                 modem.DevicePath(), "--program", program.Program().string()});
  // Ready once the worker says so, in the metrics too.
  ASSERT_TRUE(WaitUntil([&] { return gateway_.Get("/readyz", "").Code == 200; }, 30000))
      << gateway_.Get("/readyz", "").Body;
  // The newline belongs to the text looked for: without it a value such as 10 would match too.
  EXPECT_NE(gateway_.Get("/metrics", "").Body.find("ostrel_worker_ready{device=\"" + modem.DevicePath() + "\"} 1\n"),
            std::string::npos);
  const auto alertmanager = StartAlertmanager("?to=0612345678");
  // Stops here if Alertmanager never became ready, instead of running into the two-minute waits
  // below.
  ASSERT_FALSE(HasFailure());

  ASSERT_TRUE(PostAlert(false));
  // At least `count`, so that a surplus message does not stall the wait; the exact comparisons at
  // the end catch it.
  const auto sent = [&](size_t count) { return MessagesIn(gateway_.Spool() / "sent").size() >= count; };
  ASSERT_TRUE(WaitUntil([&] { return sent(1); }, 120000)) << support::ReadFileBytes(gateway_.LogFile());
  // Posted only after the first message has gone out. An alert resolved before its group was first
  // notified would leave no firing message to see.
  ASSERT_TRUE(PostAlert(true));
  ASSERT_TRUE(WaitUntil([&] { return sent(2); }, 120000)) << support::ReadFileBytes(gateway_.LogFile());
  // Alertmanager has nothing more to send before its repeat interval of hours.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(Queued(), 0u);
  // Comparing whole lists checks the order and the number as well as the texts: a message sent
  // twice would add a third entry.
  EXPECT_EQ(Fields(modem_log, "part1"),
            (std::vector<std::string>{"FIRING:1 DiskFull: Disk full on db1", "RESOLVED:1 DiskFull: Disk full on db1"}));
  EXPECT_EQ(Fields(modem_log, "recipient"), (std::vector<std::string>{"0612345678", "0612345678"}));
}

TEST_F(MonitoringTest, WebhookRetriedAfterA503IsQueuedOnce) {
  // The spool's outgoing/ a plain file for a while: every delivery gets 503.
  const fs::path outgoing = gateway_.Spool() / "outgoing";
  // Moved aside and not deleted, so the same folder can come back once a delivery has failed.
  fs::rename(outgoing, gateway_.Spool() / "outgoing.away");
  support::WriteFile(outgoing, "");
  const auto alertmanager = StartAlertmanager("?to=0612345678,0698765432");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(PostAlert(false));
  // The folder comes back only after a 503 has been counted; otherwise the first delivery might
  // succeed and no retry would be tested.
  ASSERT_TRUE(WaitUntil([&] { return WebhookAnswers(503) >= 1; }, 60000)) << support::ReadFileBytes(gateway_.LogFile());
  // The plain file has to go first, as a folder cannot be renamed onto a file.
  fs::remove(outgoing);
  fs::rename(gateway_.Spool() / "outgoing.away", outgoing);
  ASSERT_TRUE(WaitUntil([&] { return WebhookAnswers(200) >= 1; }, 120000)) << support::ReadFileBytes(gateway_.LogFile());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // No worker runs in this test, so what was queued is still in outgoing/. A failed delivery that
  // had left messages behind, or a second accepted one, would raise the count above 2.
  EXPECT_EQ(Queued(), 2u) << "one message for each of the two recipients";
  EXPECT_EQ(WebhookAnswers(200), 1);
}

TEST_F(MonitoringTest, PrometheusScrapesTheSpoolAsTheTestMadeIt) {
  // Three messages from the command line and one over HTTP make the 4 awaited below, while the
  // gateway's own counter of 201 answers stays at 1.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(e2e::Run(OSTREL_QUEUE_BINARY, {"add", "--spool", gateway_.Spool().string(), "0612345678", "m"}).exit_code, 0);
  }
  ASSERT_EQ(gateway_.PostJson("/v1/messages", R"({"to":"0612345678","text":"by HTTP"})").Code, 201);
  const fs::path folder = temp_.Path() / "prometheus";
  fs::create_directories(folder / "data");
  support::WriteFile(folder / "prometheus.yml",
                     "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: ostrel\n    static_configs:\n"
                     "      - targets: ['127.0.0.1:" + std::to_string(gateway_.Port()) + "']\n");
  const int port = gateway_test::FreePort();
  e2e::ChildProcess prometheus("/bin/sh", {"-c", std::string("exec ") + kPrometheus + " --config.file=" +
                                                     Quoted((folder / "prometheus.yml").string()) +
                                                     " --storage.tsdb.path=" + Quoted((folder / "data").string()) +
                                                     " --web.listen-address=127.0.0.1:" + std::to_string(port) +
                                                     " --log.level=warn 2>>" + Quoted((folder / "log").string())});
  // Runs an instant query and returns the first series' value as text. Prometheus answers a pair
  // of time and string, such as [1700000000, "4"], hence the index 1. No answer, an error and an
  // empty result all give "", so a wait can poll while Prometheus is still starting.
  const auto query = [&](const std::string& expression) {
    // The last argument turns parse exceptions off: curl's empty output gives a discarded value to
    // test for.
    const json answer = json::parse(
        CommandOutput("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(port) +
                      "/api/v1/query --data-urlencode " + Quoted("query=" + expression)),
        nullptr, false);
    if (answer.is_discarded() || answer.value("status", "") != "success") return std::string();
    const auto& result = answer["data"]["result"];
    return result.empty() ? std::string() : result[0]["value"][1].get<std::string>();
  };
  ASSERT_TRUE(WaitUntil([&] { return query("ostrel_queue_messages{state=\"queued\"}") == "4"; }, 90000))
      << support::ReadFileBytes(folder / "log");
  // Expects "0" and not "", so the state must be reported even with no message in it.
  EXPECT_EQ(query("ostrel_queue_messages{state=\"sent\"}"), "0");
  EXPECT_EQ(query("ostrel_gateway_requests_total{route=\"/v1/messages\",code=\"201\"}"), "1");
  EXPECT_EQ(query("up{job=\"ostrel\"}"), "1");
}

}  // namespace
