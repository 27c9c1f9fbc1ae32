// End to end: the built gateway on loopback, asked by curl, over a spool of
// the test's own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "gateway/gateway_harness.h"

namespace {

using gateway_test::Gateway;
using gateway_test::MessagesIn;
using gateway_test::Quoted;
using nlohmann::json;

// Every TEST_F gets a fresh fixture and so a gateway of its own, already running when the test
// body starts. Tests that must set something up before the start, such as TLS, limits or other
// arguments, use plain TEST and make their own Gateway.
class GatewayTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can take a started gateway
  // for granted. The log is read only when the start fails.
  void SetUp() override { ASSERT_TRUE(gateway_.Start()) << support::ReadFileBytes(gateway_.LogFile()); }
  // Counts the files in the spool itself rather than asking the gateway, so an answer that claims
  // too much or too little is noticed.
  size_t Queued() const { return MessagesIn(gateway_.Spool() / "outgoing").size(); }

  Gateway gateway_;
};

TEST_F(GatewayTest, MessagesAreQueuedOrRefusedWithTheirStatus) {
  const std::string bearer = "-H " + Quoted(std::string("Authorization: Bearer ") + Gateway::kToken);
  const std::string json_type = " -H 'Content-Type: application/json'";
  // 70 KiB of text is 71,680 bytes, above the 65,536 of the limit, in an otherwise valid message.
  // The 3 MiB body is not even JSON, yet 413 is expected and not 400, so size has to be judged
  // before content. Both go through files because curl reads them with @, which keeps the command
  // line short.
  const std::string big(70 * 1024, 'a');
  support::WriteFile(gateway_.Folder() / "big", "{\"to\":\"0612345678\",\"text\":\"" + big + "\"}");
  support::WriteFile(gateway_.Folder() / "huge", std::string(3 * 1024 * 1024, 'a'));
  // The options are shell text, hence the single quotes inside them. With -d or --data-binary curl
  // sends a POST, without them a GET, and -d alone declares a form. Several rows hold two mistakes
  // to pin which one is answered: "other type" also lacks a text but must give 415.
  const struct {
    const char* what;
    std::string options;
    const char* path;
    int code;
    const char* body;  // a part of the body
  } cases[] = {
      {"JSON", bearer + json_type + " -d '{\"to\":\"0612345678\",\"text\":\"Disk full\",\"priority\":\"high\"}'",
       "/v1/messages", 201, "\"warnings\":["},
      {"form", bearer + " -d 'to=0612345678&text=Disk+full+on+db1%21'", "/v1/messages", 201, "\"id\":"},
      {"no token", json_type + " -d '{\"to\":\"0612345678\",\"text\":\"x\"}'", "/v1/messages", 401, "token"},
      {"wrong token", "-H 'Authorization: Bearer s3cret-alicf' -d 'to=0612345678&text=x'", "/v1/messages", 401,
       "token"},
      {"not bearer", "-u alice:s3cret-alice -d 'to=0612345678&text=x'", "/v1/messages", 401, "token"},
      {"bad recipient", bearer + " -d 'to=12345&text=x'", "/v1/messages", 400, "12345"},
      {"no text", bearer + " -d 'to=0612345678'", "/v1/messages", 400, "text"},
      {"unknown field", bearer + json_type + " -d '{\"to\":\"0612345678\",\"txt\":\"x\"}'", "/v1/messages", 400,
       "txt"},
      {"not a string", bearer + json_type + " -d '{\"to\":612345678,\"text\":\"x\"}'", "/v1/messages", 400,
       "not a string"},
      {"not JSON", bearer + json_type + " -d '{\"to\":'", "/v1/messages", 400, "not JSON"},
      {"other type", bearer + " -H 'Content-Type: text/plain' -d 'to=0612345678'", "/v1/messages", 415,
       "application/json"},
      {"over 64 KiB", bearer + json_type + " --data-binary @" + Quoted(gateway_.Folder() / "big"), "/v1/messages",
       413, "64 KiB"},
      {"far over 64 KiB", bearer + json_type + " --data-binary @" + Quoted(gateway_.Folder() / "huge"),
       "/v1/messages", 413, "64 KiB"},
      {"GET on a POST endpoint", bearer, "/v1/messages", 405, "POST"},
      {"unknown endpoint", bearer, "/v2/messages", 404, "no such endpoint"},
      {"unknown message", bearer, "/v1/messages/20270101-000000-00000000", 404, "no such message"},
      {"message without token", "", "/v1/messages/20270101-000000-00000000", 401, "token"},
  };
  // Two rows expect 201, so the queue must hold two messages at the end; a refused row that still
  // left a file would break the equality.
  size_t accepted = 0;
  for (const auto& row : cases) {
    const auto answer = gateway_.Curl(row.options, row.path);
    EXPECT_EQ(answer.Code, row.code) << row.what << ": " << answer.Body;
    EXPECT_NE(answer.Body.find(row.body), std::string::npos) << row.what << ": " << answer.Body;
    // Parsing with exceptions off gives a discarded value for a body that isn't JSON, and
    // contains() is false on it. A plain-text error then fails this check with its row's name
    // instead of throwing out of the loop.
    if (row.code >= 400) {
      EXPECT_TRUE(json::parse(answer.Body, nullptr, false).contains("error")) << row.what << ": " << answer.Body;
    }
    if (row.code == 201) {
      ++accepted;
      // The id in the answer is also the file's name in outgoing and the last part of the
      // message's URL, which is what the next checks rely on.
      const std::string id = json::parse(answer.Body)["id"];
      // The line end is part of the search so that a Location with anything after the id does not
      // pass.
      EXPECT_NE(answer.Headers.find("Location: /v1/messages/" + id + "\r\n"), std::string::npos) << answer.Headers;
      // The message as the queue files it, the token's name with it.
      const std::string file = support::ReadFileBytes(gateway_.Spool() / "outgoing" / id);
      EXPECT_NE(file.find("To: 0612345678\n"), std::string::npos) << file;
      EXPECT_NE(file.find("X-Submitted-By: alice\n"), std::string::npos) << file;
      const auto shown = gateway_.Get("/v1/messages/" + id);
      EXPECT_EQ(shown.Code, 200) << shown.Body;
      EXPECT_EQ(json::parse(shown.Body, nullptr, false).value("id", ""), id) << shown.Body;
    }
  }
  EXPECT_EQ(Queued(), accepted);
  // Both accepted texts contain "Disk full", the form's only after its plus signs are decoded to
  // spaces, so it does not matter which of the two files is listed first.
  EXPECT_NE(support::ReadFileBytes(gateway_.Spool() / "outgoing" / MessagesIn(gateway_.Spool() / "outgoing")[0])
                .find("Disk full"),
            std::string::npos);
}

TEST_F(GatewayTest, RefusalsAreLoggedOncePerClientAndMinute) {
  // The body would be refused for its content as well; 401 shows that the token is judged first.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gateway_.PostJson("/v1/messages", "{}", "wrong").Code, 401);
  const std::string log = support::ReadFileBytes(gateway_.LogFile());
  size_t refusals = 0;
  // Searching again from at + 1 steps past the hit just counted; from `at` the loop would find the
  // same one for ever.
  for (size_t at = log.find("refused 401"); at != std::string::npos; at = log.find("refused 401", at + 1)) ++refusals;
  EXPECT_EQ(refusals, 1u) << log;
}

// The answer's body carries the message's id, so comparing whole bodies shows that a repeat names
// the first message and not a new one.
TEST_F(GatewayTest, IdempotencyKeyQueuesOnceAndAnswersAlikeAfterARestart) {
  const std::string message = R"({"to":"0612345678","text":"once only"})";
  const auto first = gateway_.PostJson("/v1/messages", message, Gateway::kToken, "-H 'Idempotency-Key: k-1'");
  ASSERT_EQ(first.Code, 201) << first.Body;
  const auto again = gateway_.PostJson("/v1/messages", message, Gateway::kToken, "-H 'Idempotency-Key: k-1'");
  EXPECT_EQ(again.Code, 201);
  EXPECT_EQ(again.Body, first.Body);
  EXPECT_EQ(Queued(), 1u);

  // The same key with another message is a conflict: 422, and nothing queued, which the count of 1
  // after the restart confirms too.
  const auto other = gateway_.PostJson("/v1/messages", R"({"to":"0612345678","text":"another"})", Gateway::kToken,
                                       "-H 'Idempotency-Key: k-1'");
  EXPECT_EQ(other.Code, 422) << other.Body;

  // Stop and Start work on the same Gateway and so the same folders, while the process is new. The
  // answer to the key can then come only from what was kept on disk.
  gateway_.Stop();
  ASSERT_TRUE(gateway_.Start());
  const auto restarted = gateway_.PostJson("/v1/messages", message, Gateway::kToken, "-H 'Idempotency-Key: k-1'");
  EXPECT_EQ(restarted.Code, 201);
  EXPECT_EQ(restarted.Body, first.Body);
  // The repeated answer must bring its Location header back as well, not just status and body.
  EXPECT_NE(restarted.Headers.find("Location: /v1/messages/"), std::string::npos);
  EXPECT_EQ(Queued(), 1u);

  // Keys belong to their token's name: another client's same key is its own.
  const auto bob = gateway_.PostJson("/v1/messages", message, "s3cret-bob", "-H 'Idempotency-Key: k-1'");
  EXPECT_EQ(bob.Code, 201);
  // A different body means a different id: bob gets a message of his own and never sees the one
  // alice's key stands for.
  EXPECT_NE(bob.Body, first.Body);
  EXPECT_EQ(Queued(), 2u);
}

// Eight clients race with one key. Looking the key up and recording it have to act as one step, or
// two requests could both find it missing and both queue.
TEST_F(GatewayTest, ConcurrentRepeatsOfOneKeyQueueOnce) {
  std::vector<std::thread> clients;
  // Sized before any thread starts and never resized, so each thread can write its own element
  // without a lock. The elements are read only after every thread is joined.
  std::vector<int> codes(8);
  for (size_t i = 0; i < codes.size(); ++i) {
    // The index is captured by value because the loop goes on changing its own while the threads
    // run.
    clients.emplace_back([&, i] {
      codes[i] = gateway_.PostJson("/v1/messages", R"({"to":"0612345678","text":"x"})", Gateway::kToken,
                                   "-H 'Idempotency-Key: together'")
                     .Code;
    });
  }
  for (auto& client : clients) client.join();
  // The clients that lose the race get the winner's 201 too, not a conflict or an error.
  for (const int code : codes) EXPECT_EQ(code, 201);
  EXPECT_EQ(Queued(), 1u);
}

// An empty second argument to Get asks without a token; leaving it out sends the default one. The
// pairs of calls below differ in just that.
TEST_F(GatewayTest, HealthReadinessAndMetricsAreOpenUnlessConfigured) {
  EXPECT_EQ(gateway_.Get("/healthz", "").Code, 200);
  // No worker has ever run on this spool.
  const auto ready = gateway_.Get("/readyz", "");
  // A gateway can be healthy and not ready: /healthz has just answered 200 on the same spool.
  EXPECT_EQ(ready.Code, 503);
  EXPECT_NE(ready.Body.find("worker"), std::string::npos) << ready.Body;
  EXPECT_EQ(gateway_.Get("/metrics", "").Code, 200);
  EXPECT_EQ(gateway_.Curl("-X POST", "/healthz").Code, 405);

  gateway_.WriteConfig("ProtectedEndpoints=/metrics, /readyz\n");
  // A return of 0 says only that the signal was sent. The gateway reads its configuration some
  // time later, so the new rule has to be waited for.
  ASSERT_EQ(::kill(gateway_.Pid(), SIGHUP), 0);
  ASSERT_TRUE(gateway_test::WaitUntil([&] { return gateway_.Get("/metrics", "").Code == 401; }, 10000));
  EXPECT_EQ(gateway_.Get("/metrics").Code, 200);
  // Once /metrics is protected the same reload has taken effect for /readyz, so no second wait is
  // needed. It now answers 401 where it gave 503 before: the token comes before the state.
  // /healthz is not in the list and stays open.
  EXPECT_EQ(gateway_.Get("/readyz", "").Code, 401);
  EXPECT_EQ(gateway_.Get("/healthz", "").Code, 200);
}

TEST_F(GatewayTest, MetricsCountTheSpoolAndRequestsByRouteTemplate) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(gateway_.PostJson("/v1/messages", R"({"to":"0612345678","text":"m"})").Code, 201);
  }
  // Any of the three ids will do, as only the route's template may appear in the counters.
  const std::string id = MessagesIn(gateway_.Spool() / "outgoing").front();
  EXPECT_EQ(gateway_.Get("/v1/messages/" + id).Code, 200);
  EXPECT_EQ(gateway_.Get("/no/such/path").Code, 404);
  const auto metrics = gateway_.Get("/metrics", "");
  ASSERT_EQ(metrics.Code, 200);
  EXPECT_NE(metrics.Headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << metrics.Headers;
  // The line end after a value makes it exact: "} 3\n" does not match 30. The age of the oldest
  // message depends on the run's speed, so only its name is looked for.
  for (const char* line : {"ostrel_queue_messages{state=\"queued\"} 3\n", "ostrel_queue_messages{state=\"sent\"} 0\n",
                           "ostrel_queue_oldest_queued_seconds ",
                           "ostrel_gateway_requests_total{route=\"/v1/messages\",code=\"201\"} 3\n",
                           "ostrel_gateway_requests_total{route=\"/v1/messages/{id}\",code=\"200\"} 1\n",
                           "ostrel_gateway_requests_total{route=\"other\",code=\"404\"} 1\n"}) {
    EXPECT_NE(metrics.Body.find(line), std::string::npos) << line << "\n" << metrics.Body;
  }
  // A label per id or per mistyped path would add a new time series for each, without bound; the
  // templates keep their number fixed.
  EXPECT_EQ(metrics.Body.find(id), std::string::npos) << "a raw path in the metrics";
  EXPECT_EQ(metrics.Body.find("/no/such"), std::string::npos) << "a raw path in the metrics";
}

TEST_F(GatewayTest, TokensAreReadAgainOnSighup) {
  EXPECT_EQ(gateway_.PostJson("/v1/messages", R"({"to":"0612345678","text":"m"})", "s3cret-carol").Code, 401);
  // The file is replaced, not added to: after the reload carol is known and the default token no
  // longer is, which the 401 further down checks.
  support::WriteFile(gateway_.TokensFile(), "carol:s3cret-carol\n");
  ASSERT_EQ(::kill(gateway_.Pid(), SIGHUP), 0);
  // The probe is itself a submission. While the old tokens hold it gets 401 and queues nothing, so
  // the first file in outgoing is one carol sent.
  ASSERT_TRUE(gateway_test::WaitUntil(
      [&] { return gateway_.PostJson("/v1/messages", R"({"to":"0612345678","text":"m"})", "s3cret-carol").Code == 201; },
      10000));
  EXPECT_EQ(gateway_.PostJson("/v1/messages", R"({"to":"0612345678","text":"m"})").Code, 401);
  EXPECT_NE(support::ReadFileBytes(gateway_.Spool() / "outgoing" / MessagesIn(gateway_.Spool() / "outgoing")[0])
                .find("X-Submitted-By: carol\n"),
            std::string::npos);
}

TEST_F(GatewayTest, AlertmanagerWebhookQueuesOneMessagePerRecipientOnce) {
  // In a raw literal the backslashes stay, so the quotes inside groupKey reach the gateway as JSON
  // escapes. The second alert has no annotations and must still be counted.
  const std::string payload = R"({"version":"4","groupKey":"{}:{alertname=\"DiskFull\"}","status":"firing",
    "receiver":"sms","groupLabels":{"alertname":"DiskFull"},"commonLabels":{"alertname":"DiskFull"},
    "commonAnnotations":{},"externalURL":"http://am","truncatedAlerts":0,"alerts":[
    {"status":"firing","labels":{"alertname":"DiskFull","instance":"db1"},"annotations":{"summary":"Disk full on db1"},
     "startsAt":"2027-01-01T03:00:00Z","endsAt":"0001-01-01T00:00:00Z","fingerprint":"a1"},
    {"status":"firing","labels":{"alertname":"DiskFull","instance":"db2"},"annotations":{},
     "startsAt":"2027-01-01T03:00:00Z","endsAt":"0001-01-01T00:00:00Z","fingerprint":"a2"}]})";
  const auto first = gateway_.PostJson("/v1/alertmanager?to=0612345678,0698765432", payload);
  ASSERT_EQ(first.Code, 200) << first.Body;
  // One notification, two recipients after `to`, hence two files.
  ASSERT_EQ(Queued(), 2u);
  const auto outgoing = MessagesIn(gateway_.Spool() / "outgoing");
  const std::string message = support::ReadFileBytes(gateway_.Spool() / "outgoing" / outgoing[0]);
  EXPECT_NE(message.find("Priority: high\n"), std::string::npos) << message;
  // Two firing alerts give "FIRING:2"; the text comes from the first one's summary and "+1 more"
  // stands for the other. The two line ends before it are the end of the headers and the blank
  // line after them.
  EXPECT_NE(message.find("\n\nFIRING:2 DiskFull: Disk full on db1 +1 more\n"), std::string::npos) << message;

  // A delivery Alertmanager repeats (it got no 2xx) queues nothing more.
  const auto again = gateway_.PostJson("/v1/alertmanager?to=0612345678,0698765432", payload);
  EXPECT_EQ(again.Code, 200);
  EXPECT_EQ(again.Body, first.Body);
  EXPECT_EQ(Queued(), 2u);

  std::string resolved = payload;
  // Replaces the 8 characters of "firing", quotes included, in the notification's status and in
  // both alerts'. The loop ends because the new word does not contain the one searched for.
  for (size_t at; (at = resolved.find("\"firing\"")) != std::string::npos;) resolved.replace(at, 8, "\"resolved\"");
  // The change of status makes this a new notification although the alerts are the same. It has
  // one recipient, so the count goes from 2 to 3.
  ASSERT_EQ(gateway_.PostJson("/v1/alertmanager?to=0612345678", resolved).Code, 200);
  EXPECT_EQ(Queued(), 3u);

  // In order: no recipient at all, a route that is not configured, another payload version, an
  // empty list of alerts, and JSON that is not an object. None may queue anything, as the last
  // count shows.
  const struct {
    const char* path;
    std::string body;
    int code;
  } refused[] = {
      {"/v1/alertmanager", payload, 400},
      {"/v1/alertmanager?route=nobody", payload, 400},
      {"/v1/alertmanager?to=0612345678", R"({"version":"3","status":"firing","alerts":[{}]})", 400},
      {"/v1/alertmanager?to=0612345678", R"({"version":"4","status":"firing","alerts":[]})", 400},
      {"/v1/alertmanager?to=0612345678", "[]", 400},
  };
  for (const auto& row : refused) EXPECT_EQ(gateway_.PostJson(row.path, row.body).Code, row.code) << row.path << row.body;
  EXPECT_EQ(gateway_.PostJson("/v1/alertmanager?to=0612345678", payload, "").Code, 401);
  EXPECT_EQ(Queued(), 3u);
}

TEST_F(GatewayTest, NamedRouteGivesRecipientsAndPriorities) {
  // The route is a section of its own, so it goes in the second argument, apart from the gateway's
  // settings.
  gateway_.WriteConfig("", "[route oncall]\nTo=0612345678\nFiringPriority=normal\n");
  ASSERT_EQ(::kill(gateway_.Pid(), SIGHUP), 0);
  const std::string payload = R"({"version":"4","groupKey":"g","status":"firing","alerts":[
    {"status":"firing","labels":{"alertname":"Load"},"annotations":{"description":"Load high"},
     "startsAt":"2027-01-01T03:00:00Z","fingerprint":"b1"}]})";
  // Until the signal is handled the route is unknown and the answer is 400, so the request is
  // repeated until it is taken.
  ASSERT_TRUE(gateway_test::WaitUntil(
      [&] { return gateway_.PostJson("/v1/alertmanager?route=oncall", payload).Code == 200; }, 10000));
  ASSERT_EQ(Queued(), 1u);
  const std::string message =
      support::ReadFileBytes(gateway_.Spool() / "outgoing" / MessagesIn(gateway_.Spool() / "outgoing")[0]);
  EXPECT_NE(message.find("To: 0612345678\n"), std::string::npos) << message;
  EXPECT_EQ(message.find("Priority:"), std::string::npos) << "normal, the queue's default: " << message;
  // With no summary the description is used, and the alert's own alertname serves where the
  // payload has no commonLabels.
  EXPECT_NE(message.find("\n\nFIRING:1 Load: Load high\n"), std::string::npos) << message;
}

TEST(GatewayStart, WithoutTokensEveryRequestNeedingOneIsRefusedAndTheLogSaysSo) {
  Gateway gateway;
  // A missing token file does not stop the start. The gateway runs, refuses what needs a token and
  // still serves the open endpoints, so the log is where an operator learns the reason.
  ASSERT_TRUE(gateway.Start({"--tokens", (gateway.Folder() / "missing.tokens").string()}));
  EXPECT_EQ(gateway.PostJson("/v1/messages", R"({"to":"0612345678","text":"m"})").Code, 401);
  EXPECT_EQ(gateway.Get("/metrics", "").Code, 200);
  EXPECT_NE(support::ReadFileBytes(gateway.LogFile()).find("no token"), std::string::npos)
      << support::ReadFileBytes(gateway.LogFile());
  EXPECT_TRUE(MessagesIn(gateway.Spool() / "outgoing").empty());
}

TEST(GatewayStart, ServesTlsWithTheConfiguredCertificate) {
  Gateway gateway;
  // The certificate has to be set before Start, which is why this test cannot use the fixture.
  ASSERT_TRUE(gateway.UseTls());
  ASSERT_TRUE(gateway.Start()) << support::ReadFileBytes(gateway.LogFile());
  const auto answer = gateway.PostJson("/v1/messages", R"({"to":"0612345678","text":"over TLS"})");
  EXPECT_EQ(answer.Code, 201) << answer.Body;
  EXPECT_EQ(gateway.Get("/v1/messages/x", "").Code, 401);
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_EQ(CommandOutput("curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://127.0.0.1:" +
                          std::to_string(gateway.Port()) + "/healthz"),
            "000");
}

// A TCP connection to the gateway from the loopback address `source`; -1 when refused.
int Connect(const char* source, int port) {
  // Close-on-exec keeps these sockets out of child processes started meanwhile; a copy held there
  // would keep a connection open after its close here.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the gateway has ended the connection (end of file or reset).
bool Ended(int fd, int wait_ms) {
  pollfd entry{fd, POLLIN, 0};
  // Nothing within the wait means the connection is still open. A hang-up or an error wakes poll
  // even though only POLLIN is asked for.
  if (::poll(&entry, 1, wait_ms) <= 0) return false;
  char byte;
  // 0 is the end of file and -1 a reset; a byte of data counts as not ended.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST(GatewayLimits, SlowClientAndFloodDoNotStopTheGatewayAnsweringOthers) {
  Gateway gateway;
  // Written before the start, so no SIGHUP is needed.
  gateway.WriteConfig("Timeout=3\nConnectionsPerClient=16\n");
  ASSERT_TRUE(gateway.Start()) << support::ReadFileBytes(gateway.LogFile());
  // A flood of silent connections from another loopback address.
  std::vector<int> flood;
  // 200 connections against a limit of 16 per client; those refused outright return -1 and are not
  // kept.
  for (int i = 0; i < 200; ++i) {
    if (const int fd = Connect("127.0.0.2", gateway.Port()); fd >= 0) flood.push_back(fd);
  }
  // A client that sends its request a byte a second.
  const int slow = Connect("127.0.0.1", gateway.Port());
  ASSERT_GE(slow, 0);
  // The blank line that ends the headers is missing on purpose: the request stays incomplete even
  // if all its 77 bytes are sent.
  const std::string request = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const auto start = support::StallClock::now();
  bool cut = false;
  size_t sent = 0;
  for (; sent < request.size() && !cut; ++sent) {
    // Without MSG_NOSIGNAL, writing to a connection the gateway has closed would raise SIGPIPE and
    // end the test program.
    if (::send(slow, &request[sent], 1, MSG_NOSIGNAL) != 1) break;
    // True once, at the second byte, while the slow client and what is left of the flood are still
    // connected.
    if (sent == 1) {
      // Meanwhile, another client is answered.
      EXPECT_EQ(gateway.Get("/healthz", "").Code, 200);
      EXPECT_EQ(gateway.PostJson("/v1/messages", R"({"to":"0612345678","text":"still here"})").Code, 201);
    }
    // This wait also sets the pace of a byte a second. The client is thus never silent for the 3
    // seconds of Timeout, and a limit on silence alone would not cut it off.
    cut = Ended(slow, 1000);
  }
  const auto ran = support::RunningBetween(start, support::StallClock::now());
  // Either Ended saw the close, or a failed send left the loop early with bytes over.
  EXPECT_TRUE(cut || sent < request.size()) << "the slow client was never cut off";
  EXPECT_LT(sent, 20u) << "cut off after " << ran.count() << " ms";
  // The flood's connections past the limit of one client were closed at once;
  // those it kept end with the time-out of silence.
  size_t ended = 0;
  // Each true adds 1. Connections closed long ago return at once, so the 8 seconds are a bound for
  // each one and not the usual cost.
  for (const int fd : flood) ended += Ended(fd, 8000);
  EXPECT_EQ(ended, flood.size());
  for (const int fd : flood) ::close(fd);
  ::close(slow);
  EXPECT_EQ(gateway.Get("/healthz", "").Code, 200);
}

TEST(GatewayStart, ServesTheSocketSystemdHandsOver) {
  constexpr char kActivate[] = "/usr/bin/systemd-socket-activate";
  // Skipped, not failed, where the tool is not installed.
  if (::access(kActivate, X_OK) != 0) GTEST_SKIP() << "SKIPPED: " << kActivate << " is missing (Debian: systemd)";
  Gateway gateway;
  // The socket is systemd's: the gateway is started at the first connection
  // with it as descriptor 3 (LISTEN_FDS), and its own --listen is not used.
  const std::string command =
      std::string("exec ") + kActivate + " -l 127.0.0.1:" + std::to_string(gateway.Port()) + " " +
      Quoted(OSTREL_GATEWAY_BINARY) + " --config " + Quoted(gateway.ConfigFile()) + " --spool " +
      Quoted(gateway.Spool()) + " --tokens " + Quoted(gateway.TokensFile()) + " --listen 127.0.0.1:1 2>>" +
      Quoted(gateway.LogFile());
  // `exec` puts the activator in the shell's place, so the child process held here is the
  // activator itself. Start is not called in this test, and --listen names port 1, so an answer on
  // the gateway's port shows that the handed-over socket is in use.
  e2e::ChildProcess activator("/bin/sh", {"-c", command});
  // The first probe's connection is what starts the gateway, so the time covers its start as well.
  ASSERT_TRUE(gateway_test::WaitUntil([&] { return gateway.Get("/healthz", "").Code == 200; }, 20000))
      << support::ReadFileBytes(gateway.LogFile());
  EXPECT_EQ(gateway.PostJson("/v1/messages", R"({"to":"0612345678","text":"activated"})").Code, 201);
  EXPECT_EQ(MessagesIn(gateway.Spool() / "outgoing").size(), 1u);
}

TEST(GatewayStart, CommandLineMistakesAreRefused) {
  support::TempDir temp;
  // The configuration is valid and a missing token file is no reason to refuse, so in the rows
  // that use these files the address alone is at fault. 99999 is above 65535, the highest port.
  support::WriteFile(temp.Path() / "gateway.conf", "[gateway]\nStateDirectory=" + temp.File("state") + "\n");
  const std::string files = " --config " + Quoted(temp.File("gateway.conf")) + " --tokens " + Quoted(temp.File("none"));
  // The rows with 2>&1 expect their text on standard error; help and version are looked for
  // without it, on standard output.
  const struct {
    std::string command;
    const char* output;
  } cases[] = {
      {"--help", "Usage: ostrel-gateway"},
      {"--version", "ostrel-gateway " OSTREL_PROJECT_VERSION},
      {"--bogus 2>&1", "unknown argument --bogus"},
      {"--listen 2>&1", "--listen needs a value"},
      {files + " --listen nowhere 2>&1", "ADDRESS:PORT"},
      {files + " --listen 127.0.0.1:99999 2>&1", "127.0.0.1:99999"},
      {"--config " + Quoted(temp.File("missing.conf")) + " 2>&1", "missing.conf"},
  };
  for (const auto& row : cases) {
    // A command line taken by mistake would serve: ended after 20 s.
    const std::string output = CommandOutput("timeout 20 " + Quoted(OSTREL_GATEWAY_BINARY) + " " + row.command);
    EXPECT_NE(output.find(row.output), std::string::npos) << row.command << ": " << output;
  }
}

}  // namespace
