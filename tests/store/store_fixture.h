#pragma once
// A test with a PostgreSQL server of its own and the queue's tables made in
// its database "ostrel"; skipped only where the server programs are missing.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "queue/pg/connection.h"
#include "queue/pg/schema.h"
#include "queue/pg/store.h"
#include "support/postgres_server.h"

namespace store_test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<support::TPostgresServer>();
    if (server_->Missing()) GTEST_SKIP() << "SKIPPED: " << server_->Problem();
    ASSERT_TRUE(server_->Running()) << server_->Problem();
    std::string output;
    ASSERT_EQ(server_->Psql("CREATE DATABASE ostrel", &output), 0) << output;
    if (!WithTables()) return;
    queue::pg::TConnection connection(Url());
    ASSERT_TRUE(connection.Ok()) << connection.Error();
    const queue::pg::TInitialized initialized = queue::pg::InitSchema(connection);
    ASSERT_EQ(initialized.Error, "");
  }

  /// False in a test that makes the tables itself.
  virtual bool WithTables() const { return true; }

  std::string Url() const { return server_->Url("ostrel"); }

  /// A store connected to the test's database.
  std::unique_ptr<queue::pg::TPgStore> Store() const {
    auto store = std::make_unique<queue::pg::TPgStore>(Url());
    const std::string reason = store->Connect();
    EXPECT_EQ(reason, "");
    return store;
  }

  /// The one value `sql` selects in the test's database.
  std::string Select(const std::string& sql) const {
    std::string output;
    EXPECT_EQ(server_->Psql(sql, &output, "ostrel"), 0) << output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }

  std::unique_ptr<support::TPostgresServer> server_;
};

}  // namespace store_test
