// The queue's tables: made, upgraded and refused by version, in one
// transaction; the roles a worker, the gateway and a user who only queues
// need, with the GRANTs ostrel-queue(1) gives.

#include <thread>

#include "store/store_fixture.h"

namespace store_test {
namespace {

using queue::pg::InitSchema;
using queue::pg::kSchemaVersion;
using queue::pg::TConnection;

class SchemaTest : public StoreTest {
 protected:
  bool WithTables() const override { return false; }
};

TEST_F(SchemaTest, InitMakesTheTablesOnceAndKeepsWhatTheyHold) {
  TConnection connection(Url());
  ASSERT_TRUE(connection.Ok()) << connection.Error();
  EXPECT_EQ(queue::pg::SchemaVersion(connection), 0);
  EXPECT_NE(queue::pg::SchemaRefusal(connection), "");
  const auto first = InitSchema(connection);
  ASSERT_EQ(first.Error, "");
  EXPECT_EQ(first.From, 0);
  EXPECT_EQ(first.To, kSchemaVersion);
  EXPECT_EQ(queue::pg::SchemaRefusal(connection), "");

  auto store = Store();
  const auto queued = store->Queue({"0612345678", "kept", "", "", {}}, std::time(nullptr));
  ASSERT_EQ(queued.SpoolError, "");
  const auto again = InitSchema(connection);
  ASSERT_EQ(again.Error, "");
  EXPECT_EQ(again.From, kSchemaVersion);
  EXPECT_EQ(Select("SELECT count(*) FROM ostrel_messages"), "1");
}

TEST_F(SchemaTest, InitsAtOnceTakeTurns) {
  std::string errors[4];
  std::vector<std::thread> inits;
  for (auto& error : errors) {
    inits.emplace_back([&] {
      TConnection connection(Url());
      error = connection.Ok() ? InitSchema(connection).Error : connection.Error();
    });
  }
  for (auto& init : inits) init.join();
  for (const auto& error : errors) EXPECT_EQ(error, "");
  EXPECT_EQ(Select("SELECT version FROM ostrel_schema"), std::to_string(kSchemaVersion));
}

TEST_F(SchemaTest, ANewerVersionIsRefusedAndLeftAlone) {
  ASSERT_EQ(server_->Psql("CREATE TABLE ostrel_schema (version integer); INSERT INTO ostrel_schema VALUES (99)",
                          nullptr, "ostrel"),
            0);
  TConnection connection(Url());
  const auto refused = InitSchema(connection);
  EXPECT_NE(refused.Error.find("newer"), std::string::npos) << refused.Error;
  EXPECT_NE(queue::pg::SchemaRefusal(connection).find("newer"), std::string::npos);
  EXPECT_EQ(Select("SELECT version FROM ostrel_schema"), "99");
  EXPECT_EQ(Select("SELECT to_regclass('ostrel_messages') IS NULL"), "t");
}

TEST_F(SchemaTest, AFailedUpgradeLeavesNothingHalfMade) {
  // A table of that name, not the queue's, stops the first step midway.
  ASSERT_EQ(server_->Psql("CREATE TABLE ostrel_history (x integer)", nullptr, "ostrel"), 0);
  TConnection connection(Url());
  EXPECT_NE(InitSchema(connection).Error, "");
  EXPECT_EQ(Select("SELECT to_regclass('ostrel_schema') IS NULL AND to_regclass('ostrel_messages') IS NULL"), "t");
}

// The GRANTs of ostrel-queue(1), word for word.
constexpr const char* kGrants =
    "CREATE ROLE ostrel_worker LOGIN; CREATE ROLE ostrel_gateway LOGIN; CREATE ROLE ostrel_sender LOGIN;"
    "GRANT SELECT ON ostrel_schema TO ostrel_worker, ostrel_gateway, ostrel_sender;"
    "GRANT SELECT, INSERT, UPDATE ON ostrel_messages TO ostrel_worker;"
    "GRANT SELECT, INSERT ON ostrel_history TO ostrel_worker;"
    "GRANT USAGE ON ostrel_claim_numbers, ostrel_history_serial_seq TO ostrel_worker;"
    "GRANT SELECT, INSERT, UPDATE ON ostrel_workers TO ostrel_worker;"
    "GRANT SELECT, INSERT ON ostrel_messages TO ostrel_gateway;"
    "GRANT SELECT ON ostrel_history, ostrel_workers TO ostrel_gateway;"
    "GRANT INSERT ON ostrel_messages TO ostrel_sender;";

TEST_F(SchemaTest, TheDocumentedGrantsGiveEachRoleWhatItNeedsAndNoMore) {
  TConnection owner(Url());
  ASSERT_EQ(InitSchema(owner).Error, "");
  std::string output;
  ASSERT_EQ(server_->Psql(kGrants, &output, "ostrel"), 0) << output;
  const queue::pg::TClaimant claimant{"host-a", "/dev/ttyVM0", 1};
  std::string error;

  queue::pg::TPgStore sender(server_->Url("ostrel", "ostrel_sender"));
  ASSERT_EQ(sender.Connect(), "");
  const auto queued = sender.Queue({"0612345678", "from the sender", "", "", {}}, std::time(nullptr));
  EXPECT_EQ(queued.SpoolError, "");
  EXPECT_FALSE(sender.ClaimNext(claimant, 30, error));
  EXPECT_NE(error, "");

  queue::pg::TPgStore gateway(server_->Url("ostrel", "ostrel_gateway"));
  ASSERT_EQ(gateway.Connect(), "");
  EXPECT_EQ(gateway.Queue({"0612345678", "from the gateway", "", "", {}}, std::time(nullptr)).SpoolError, "");
  EXPECT_EQ(gateway.Counts().Queued, 2);
  EXPECT_FALSE(gateway.ClaimNext(claimant, 30, error));

  queue::pg::TPgStore worker(server_->Url("ostrel", "ostrel_worker"));
  ASSERT_EQ(worker.Connect(), "");
  ASSERT_EQ(worker.Listen(), "");
  const auto claim = worker.ClaimNext(claimant, 30, error);
  ASSERT_TRUE(claim) << error;
  ASSERT_TRUE(worker.BeginCall(*claim, 30));
  ASSERT_TRUE(worker.Renew(*claim, 30));
  const auto filed = worker.File(claim->Id, claim->Number, {queue::TVerdict::vSent, "ok", "", {}}, {});
  EXPECT_TRUE(filed.Done) << filed.Error;
  EXPECT_GE(worker.EndLapsedLeases(), 0);
}

}  // namespace
}  // namespace store_test
