// The gateway's logic without HTTP: request bodies as messages, Alertmanager's
// payload as a text, tokens, route templates, the records kept by key.

#include <gtest/gtest.h>

#include <filesystem>

#include "gateway/alertmanager.h"
#include "gateway/key_store.h"
#include "gateway/metrics.h"
#include "gateway/requests.h"
#include "gateway/tokens.h"
#include "support/files.h"

namespace gateway {
namespace {

// Each row has one mistake, and the reason has to name the field or the kind of it, since the
// sender sees no more than that. The row with \xff is an ordinary literal because a raw one would
// not turn the escape into a byte; that byte occurs in no valid UTF-8, so the parser refuses the
// whole body.
TEST(GatewayRequests, JsonBodiesBecomeSubmissionsOrTheirReason) {
  const struct {
    const char* body;
    const char* error;  // "" taken
  } cases[] = {
      {R"({"to":"0612345678","text":"Disk full","priority":"high","expires":"15m"})", ""},
      {R"({"to":"0612345678"})", "no text"},
      {R"({"text":"x"})", "no recipient"},
      {R"({"to":"0612345678","text":"x","prio":"high"})", "unknown field \"prio\""},
      {R"({"to":["0612345678"],"text":"x"})", "\"to\" is not a string"},
      {R"(["0612345678","x"])", "not a JSON object"},
      {"{\"to\":\"0612345678\",\"text\":\"\xff\"}", "not JSON"},
      {"", "not JSON"},
  };
  for (const auto& row : cases) {
    const TRequestedMessage requested = MessageFromJson(row.body);
    // An empty reason begins with its terminating zero, so `!*row.error` is true just for the rows
    // to be taken.
    EXPECT_EQ(requested.Submission.has_value(), !*row.error) << row.body;
    EXPECT_NE(requested.Error.find(row.error), std::string::npos) << row.body << ": " << requested.Error;
  }
  // The first row fills all four fields, so a value stored in the wrong one shows here.
  const auto taken = MessageFromJson(cases[0].body).Submission;
  EXPECT_EQ(taken->Recipient, "0612345678");
  EXPECT_EQ(taken->Text, "Disk full");
  EXPECT_EQ(taken->Priority, "high");
  EXPECT_EQ(taken->Expires, "15m");
}

TEST(GatewayRequests, FormFieldsAreTakenOnceEachAndTheirBytesAsTheQueueTakesThem) {
  // 0xE9 is "é" in Windows-1252 but not valid UTF-8 in this place, so it is converted to C3 A9
  // instead of being refused as in JSON.
  const auto taken = MessageFromForm({{"to", "0612345678"}, {"text", "caf\xe9"}}).Submission;
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Text, "caf\xc3\xa9");  // Windows-1252 bytes, as add takes them
  // The fields come as a list of pairs, which can hold a name twice. Taking the first or the last
  // without a word would drop a recipient.
  EXPECT_NE(MessageFromForm({{"to", "0612345678"}, {"to", "0698765432"}, {"text", "x"}}).Error.find("twice"),
            std::string::npos);
  EXPECT_NE(MessageFromForm({{"to", "0612345678"}, {"", ""}}).Error.find("unknown field"), std::string::npos);
}

TEST(GatewayRequests, AnswersAreJsonEvenForBytesThatAreNotUtf8) {
  // The byte FF becomes EF BF BD, the replacement character U+FFFD. nlohmann's dump throws on
  // invalid UTF-8 by default, which would turn an error answer into a failure of its own.
  EXPECT_EQ(ErrorBody("bad \xff recipient"), "{\"error\":\"bad \xef\xbf\xbd recipient\"}\n");
  queue::TSubmitted submitted;
  submitted.Id = "20270101-000000-0000abcd";
  submitted.Warnings = {"longer than 160 characters"};
  EXPECT_EQ(CreatedBody(submitted),
            "{\"id\":\"20270101-000000-0000abcd\",\"warnings\":[\"longer than 160 characters\"]}\n");
}

// Builds a payload with `count` alerts that differ only in their fingerprints, f0, f1 and so on.
// The strings are inserted unescaped, so callers must pass text that is already valid inside JSON.
std::string Alert(const std::string& status, const std::string& summary, int count, const std::string& starts = "T1") {
  std::string alerts;
  for (int i = 0; i < count; ++i) {
    alerts += std::string(i ? "," : "") + R"({"status":")" + status +
              R"(","labels":{"alertname":"DiskFull"},"annotations":{"summary":")" + summary +
              R"("},"startsAt":")" + starts + R"(","fingerprint":"f)" + std::to_string(i) + "\"}";
  }
  return R"({"version":"4","groupKey":"g","status":")" + status +
         R"(","commonLabels":{"alertname":"DiskFull"},"alerts":[)" + alerts + "]}";
}

TEST(GatewayAlertmanager, NotificationTextFitsOneMessage) {
  // A route with nothing set: the "high" for firing and "normal" for resolved expected below are
  // its defaults.
  const TRoute route;
  const std::string long_summary(300, 'x');
  const struct {
    std::string body;
    const char* text;
    const char* priority;
  } cases[] = {
      {Alert("firing", "Disk full on db1", 1), "FIRING:1 DiskFull: Disk full on db1", "high"},
      {Alert("resolved", "Disk full on db1", 3), "RESOLVED:3 DiskFull: Disk full on db1 +2 more", "normal"},
      {Alert("firing", "line one\\nline two", 1), "FIRING:1 DiskFull: line one line two", "high"},
  };
  for (const auto& row : cases) {
    const auto parsed = ParseNotification(row.body, route);
    ASSERT_TRUE(parsed.Notification) << parsed.Error;
    EXPECT_EQ(parsed.Notification->Text, row.text);
    EXPECT_EQ(parsed.Notification->Priority, row.priority);
  }
  const auto cut = ParseNotification(Alert("firing", long_summary, 2), route).Notification;
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Text.size(), kAlertTextLength);
  // The summary is what gets shortened: the number of further alerts stays whole behind the dots.
  EXPECT_TRUE(cut->Text.ends_with("xxx... +1 more")) << cut->Text;
  // Characters, not bytes: "é" is one.
  EXPECT_EQ(FitText("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4), "\xc3\xa9...");
  EXPECT_EQ(FitText("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4), "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
}

TEST(GatewayAlertmanager, SameNotificationIsKnownAgainAndAReminderOrChangeIsNew) {
  // The second value is the priority when firing, the third when resolved, as the last two checks
  // show.
  const TRoute route{{"0612345678"}, "normal", "low"};
  // Dereferences the result unchecked, so it may be given only payloads that parse.
  const auto identity = [&](const std::string& body) { return ParseNotification(body, route).Notification->Identity; };
  const std::string base = identity(Alert("firing", "a", 2));
  // The summary is not part of the identity, so rewording it makes no new message. Status, the set
  // of alerts and their start times are, as the three checks after this show.
  EXPECT_EQ(identity(Alert("firing", "another summary", 2)), base);
  EXPECT_NE(identity(Alert("resolved", "a", 2)), base);
  EXPECT_NE(identity(Alert("firing", "a", 1)), base);
  EXPECT_NE(identity(Alert("firing", "a", 2, "T2")), base);
  EXPECT_EQ(ParseNotification(Alert("firing", "a", 1), route).Notification->Priority, "normal");
  EXPECT_EQ(ParseNotification(Alert("resolved", "a", 1), route).Notification->Priority, "low");
}

TEST(GatewayTokens, NamesComeFromValidLinesOnly) {
  std::vector<std::string> problems;
  // Problems are numbered by the line in the file, with comments and blank lines counted: the
  // broken line is 4 and the one without a name 6. Spaces round a name or token and a trailing \r
  // are dropped.
  const TTokens tokens("# gateway tokens\nalertmanager:abc123\n\nbroken line\nscripts : def456 \r\n:x\n", problems);
  EXPECT_EQ(tokens.NameOf("abc123"), "alertmanager");
  EXPECT_EQ(tokens.NameOf("def456"), "scripts");
  // A token one character shorter or longer than a known one must not match.
  EXPECT_FALSE(tokens.NameOf("abc12"));
  EXPECT_FALSE(tokens.NameOf("abc1234"));
  // BearerToken returns an empty string for a missing token or another scheme, so that string must
  // never have a name.
  EXPECT_FALSE(tokens.NameOf(""));
  EXPECT_EQ(problems, (std::vector<std::string>{"line 4 is not NAME:TOKEN", "line 6 is not NAME:TOKEN"}));
  EXPECT_EQ(BearerToken("Bearer abc123"), "abc123");
  EXPECT_EQ(BearerToken("bearer  abc123 "), "abc123");
  EXPECT_EQ(BearerToken("Basic YWxpY2U6eA=="), "");
  EXPECT_EQ(BearerToken("Bearer"), "");
  EXPECT_TRUE(TTokens().Empty());
}

// Only a single, non-empty part after /v1/messages/ counts as an id; everything unknown shares one
// label.
TEST(GatewayMetrics, RoutesAreTemplatesNeverRawPaths) {
  const struct {
    const char* path;
    const char* route;
  } cases[] = {{"/v1/messages", "/v1/messages"},  {"/v1/messages/2027-abc", "/v1/messages/{id}"},
               {"/v1/messages/", "other"},        {"/v1/messages/a/b", "other"},
               {"/metrics", "/metrics"},          {"/etc/passwd", "other"}};
  for (const auto& row : cases) EXPECT_EQ(RouteTemplate(row.path), row.route) << row.path;
}

TEST(GatewayKeyStore, RecordsAreFoundByTheirOwnKeyWithinTheirLifetime) {
  support::TempDir temp;
  TKeyStore store(temp.File("keys"), 3600);
  EXPECT_FALSE(store.Find("alice\nk1"));
  // Keep returns the reason it failed, and an empty string when the record was kept.
  EXPECT_EQ(store.Keep("alice\nk1", "record one"), "");
  EXPECT_EQ(store.Find("alice\nk1"), "record one");
  // The client's name is part of the key, so the same k1 from bob finds nothing.
  EXPECT_FALSE(store.Find("bob\nk1"));
  // Keeping a key again replaces its record.
  EXPECT_EQ(store.Keep("alice\nk1", "record two"), "");
  EXPECT_EQ(store.Find("alice\nk1"), "record two");
  // Another store over the same folder: what a restarted gateway sees.
  EXPECT_EQ(TKeyStore(temp.File("keys"), 3600).Find("alice\nk1"), "record two");
  // The lifetime is applied by the store that reads: the record found a line earlier is already
  // too old for one with 0 seconds.
  EXPECT_FALSE(TKeyStore(temp.File("keys"), 0).Find("alice\nk1"));
  // The folder "keys" was not made by the test either, yet Keep worked there; with several levels
  // missing it gives a reason.
  EXPECT_NE(TKeyStore(temp.File("no/such/folder"), 60).Keep("k", "r"), "");
}

}  // namespace
}  // namespace gateway
