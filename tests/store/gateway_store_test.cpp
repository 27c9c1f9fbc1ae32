// The built gateway over the PostgreSQL store: a message posted is queued in
// the database, read back and counted from it; a password in a configuration
// others may read is refused.

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "gateway/gateway_harness.h"
#include "store/store_fixture.h"

namespace store_test {
namespace {

using gateway_test::Gateway;

class GatewayOverStore : public StoreTest {};

TEST_F(GatewayOverStore, QueuesReadsAndCountsInTheDatabase) {
  Gateway gateway;
  ASSERT_TRUE(gateway.Start({"--store", Url()})) << support::ReadFileBytes(gateway.LogFile());
  const auto posted = gateway.PostJson("/v1/messages", R"({"to": "0612345678", "text": "over the store"})");
  ASSERT_EQ(posted.Code, 201) << posted.Body;
  const std::string id = nlohmann::json::parse(posted.Body)["id"];
  EXPECT_EQ(Select("SELECT state || ' ' || recipient FROM ostrel_messages WHERE id = '" + id + "'"),
            "queued 0612345678");
  EXPECT_TRUE(gateway_test::MessagesIn(gateway.Spool() / "outgoing").empty());
  const auto shown = gateway.Get("/v1/messages/" + id);
  ASSERT_EQ(shown.Code, 200) << shown.Body;
  EXPECT_EQ(nlohmann::json::parse(shown.Body)["state"], "queued") << shown.Body;
  EXPECT_EQ(gateway.Get("/v1/messages/none").Code, 404);
  const auto metrics = gateway.Get("/metrics", "");
  EXPECT_NE(metrics.Body.find("ostrel_queue_messages{state=\"queued\"} 1\n"), std::string::npos) << metrics.Body;
  EXPECT_EQ(gateway.Get("/readyz", "").Code, 503);  // no worker holds a session
}

TEST_F(GatewayOverStore, APasswordInAConfigurationOthersMayReadIsRefused) {
  Gateway gateway;
  gateway.WriteConfig("Store=postgresql://postgres:secret@127.0.0.1:1/ostrel\n");
  ::chmod(gateway.ConfigFile().c_str(), 0644);
  std::string output;
  EXPECT_EQ(support::ShellStatus("timeout 60 " + std::string(OSTREL_GATEWAY_BINARY) + " --config " +
                                     gateway.ConfigFile().string() + " --listen 127.0.0.1:" +
                                     std::to_string(gateway.Port()),
                                 &output),
            1);
  EXPECT_NE(output.find("Store= holds a password and others may read the file"), std::string::npos) << output;
}

}  // namespace
}  // namespace store_test
