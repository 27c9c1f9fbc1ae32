// The store's operations on a real PostgreSQL: queueing by the folder's
// rules, the claim order, claims that never overlap, leases that run out
// (made to run out on the database's clock, not waited for), fencing by claim
// number, a late outcome over an unknown, LISTEN and the loss of the server.

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "store/store_fixture.h"

namespace store_test {
namespace {

using queue::TCallOutcome;
using queue::TVerdict;
using queue::pg::TClaimant;
using queue::pg::TStoreClaim;

const TClaimant kHostA{"host-a", "/dev/ttyVM0", 100};
const TClaimant kHostB{"host-b", "/dev/ttyVM1", 200};

const TCallOutcome kSent{TVerdict::vSent, "Message envoyé", "", {"the message has 179 characters"}};
const TCallOutcome kNotSent{TVerdict::vRetry, "", "no carrier", {}};

class StoreOperations : public StoreTest {
 protected:
  std::string Queue(const std::string& text, const std::string& priority = "") {
    const auto queued = store_->Queue({"0612345678", text, priority, "", {}}, std::time(nullptr));
    EXPECT_EQ(queued.SpoolError, "");
    EXPECT_EQ(queued.Refusal, "");
    return queued.Id;
  }
  TStoreClaim Claim(const TClaimant& claimant = kHostA) {
    std::string error;
    auto claim = store_->ClaimNext(claimant, 30, error);
    EXPECT_EQ(error, "");
    return claim.value_or(TStoreClaim{});
  }
  // The lease of `id` ends now, as the database's clock moving past it would.
  void LapseLease(const std::string& id) {
    Select("UPDATE ostrel_messages SET lease_until = now() - interval '1 second' WHERE id = '" + id + "'");
  }
  std::string State(const std::string& id) { return store_->StateOf(id).value_or(std::make_pair("", 0LL)).first; }
  std::string History(const std::string& id) {
    std::string all;
    for (const auto& line : store_->History(id)) all += line + "\n";
    return all;
  }

  void SetUp() override {
    StoreTest::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) store_ = Store();
  }
  std::unique_ptr<queue::pg::TPgStore> store_;
};

TEST_F(StoreOperations, QueuesByTheFolderSpoolsRules) {
  const auto refused = store_->Queue({"06 12 AB 56", "x", "", "", {}}, std::time(nullptr));
  EXPECT_NE(refused.Refusal, "");
  EXPECT_EQ(store_->Queue({"0612345678", "   ", "", "", {}}, std::time(nullptr)).Refusal.empty(), false);
  EXPECT_EQ(store_->Queue({"0612345678", "x", "urgent", "", {}}, std::time(nullptr)).Refusal.empty(), false);
  EXPECT_EQ(store_->Queue({"0612345678", "x", "", "", {{"Outcome", "sent"}}}, std::time(nullptr)).Refusal.empty(),
            false);
  const auto queued = store_->Queue({"+33 6 12 34 56 78", "hello", "high", "15m", {{"X-Submitted-By", "ci"}}},
                                    std::time(nullptr));
  ASSERT_EQ(queued.Refusal, "");
  EXPECT_EQ(Select("SELECT count(*) FROM ostrel_messages"), "1");
  const TStoreClaim claim = Claim();
  EXPECT_EQ(claim.Id, queued.Id);
  EXPECT_EQ(claim.Message.Recipient(), "0033612345678");
  EXPECT_EQ(claim.Message.Text, "hello\n");
  EXPECT_EQ(claim.Message.Header("X-Submitted-By").value_or(""), "ci");
  EXPECT_EQ(claim.Message.Header("Priority").value_or(""), "high");
  EXPECT_TRUE(claim.Message.Header("Expires"));
}

TEST_F(StoreOperations, ClaimsTheHighestPriorityThenTheFirstQueued) {
  const std::string low = Queue("low", "low");
  const std::string first = Queue("first");
  const std::string second = Queue("second");
  const std::string high = Queue("high", "high");
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) order.push_back(Claim().Id);
  EXPECT_EQ(order, (std::vector<std::string>{high, first, second, low}));
  std::string error;
  EXPECT_FALSE(store_->ClaimNext(kHostA, 30, error));
  EXPECT_EQ(error, "");
}

TEST_F(StoreOperations, WorkersAtOnceClaimEachMessageOnceWithGrowingClaimNumbers) {
  constexpr int kMessages = 40, kWorkers = 6;
  std::set<std::string> queued;
  for (int i = 0; i < kMessages; ++i) queued.insert(Queue("burst " + std::to_string(i)));
  std::mutex mutex;
  std::vector<std::string> claimed;
  std::vector<long long> numbers;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      queue::pg::TPgStore store(Url());
      if (!store.Connect().empty()) return;
      const TClaimant claimant{"host", "/dev/ttyVM" + std::to_string(w), w};
      std::string error;
      while (auto claim = store.ClaimNext(claimant, 30, error)) {
        store.BeginCall(*claim, 30);
        store.File(claim->Id, claim->Number, kSent, {});
        std::lock_guard lock(mutex);
        claimed.push_back(claim->Id);
        numbers.push_back(claim->Number);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(claimed.size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()), queued);
  EXPECT_EQ(std::set<long long>(numbers.begin(), numbers.end()).size(), numbers.size());
  EXPECT_EQ(store_->Counts().Sent, kMessages);
}

TEST_F(StoreOperations, ALeaseThatRanOutBeforeTheCallPutsTheMessageBackAndFencesTheOldClaim) {
  const std::string id = Queue("lapsed before its call");
  const TStoreClaim old = Claim(kHostA);
  LapseLease(id);
  EXPECT_EQ(store_->EndLapsedLeases(), 1);
  EXPECT_EQ(State(id), "queued");
  EXPECT_FALSE(store_->BeginCall(old, 30));
  EXPECT_FALSE(store_->Renew(old, 30));
  const TStoreClaim taken = Claim(kHostB);
  EXPECT_EQ(taken.Id, id);
  EXPECT_GT(taken.Number, old.Number);
  EXPECT_FALSE(store_->BeginCall(old, 30));
  EXPECT_TRUE(store_->File(id, old.Number, kSent, {}).Fenced);
  EXPECT_TRUE(store_->BeginCall(taken, 30));
  EXPECT_TRUE(store_->File(id, taken.Number, kSent, {}).Done);
  EXPECT_EQ(State(id), "sent");
  EXPECT_NE(History(id).find("lease ran out before the call: queued again"), std::string::npos) << History(id);
}

TEST_F(StoreOperations, ALeaseUnrenewedIsLostEvenBeforeAnyoneEndsIt) {
  const std::string id = Queue("unrenewed");
  const TStoreClaim claim = Claim();
  ASSERT_TRUE(store_->BeginCall(claim, 30));
  EXPECT_FALSE(store_->BeginCall(claim, 30));  // begun once only
  LapseLease(id);
  EXPECT_FALSE(store_->Renew(claim, 30));
}

TEST_F(StoreOperations, ALeaseThatRanOutDuringTheCallFilesUnknownAndTheRealOutcomeReplacesIt) {
  const std::string id = Queue("lapsed during its call");
  const TStoreClaim claim = Claim();
  ASSERT_TRUE(store_->BeginCall(claim, 30));
  LapseLease(id);
  EXPECT_EQ(store_->EndLapsedLeases(), 1);
  EXPECT_EQ(State(id), "unknown");
  std::string error;
  EXPECT_FALSE(store_->ClaimNext(kHostB, 30, error));  // never resent by itself
  const auto filed = store_->File(id, claim.Number, kSent, {});
  EXPECT_TRUE(filed.Done);
  EXPECT_TRUE(filed.ReplacedUnknown);
  EXPECT_EQ(State(id), "sent");
  EXPECT_EQ(Select("SELECT warnings FROM ostrel_messages"), "the message has 179 characters");
  const std::string history = History(id);
  EXPECT_NE(history.find("lease ran out during the call: outcome unknown"), std::string::npos) << history;
  EXPECT_NE(history.find("filed sent, replacing the unknown"), std::string::npos) << history;
}

TEST_F(StoreOperations, ALateOutcomeNeverReplacesAnUnknownThatWasRetried) {
  const std::string id = Queue("retried before its outcome came");
  const TStoreClaim first = Claim();
  ASSERT_TRUE(store_->BeginCall(first, 30));
  LapseLease(id);
  store_->EndLapsedLeases();
  EXPECT_EQ(store_->Retry(id), "");
  EXPECT_TRUE(store_->File(id, first.Number, kSent, {}).Fenced);  // retried, not yet claimed
  const TStoreClaim second = Claim(kHostB);
  ASSERT_EQ(second.Id, id);
  EXPECT_TRUE(store_->File(id, first.Number, kSent, {}).Fenced);  // claimed again
  EXPECT_EQ(State(id), "sending");
}

TEST_F(StoreOperations, ANotSentCallIsQueuedAgainLaterThenFailedAfterItsAttempts) {
  const std::string id = Queue("no carrier");
  const queue::TFilingRules rules{60, 2};
  TStoreClaim claim = Claim();
  ASSERT_TRUE(store_->BeginCall(claim, 30));
  EXPECT_EQ(store_->File(id, claim.Number, kNotSent, rules).State, "queued");
  std::string error;
  EXPECT_FALSE(store_->ClaimNext(kHostA, 30, error));  // not before its retry
  const auto wait = store_->NextDeadline();
  ASSERT_TRUE(wait);
  EXPECT_GT(*wait, 50'000);
  EXPECT_LE(*wait, 60'000);
  Select("UPDATE ostrel_messages SET not_before = now()");
  claim = Claim();
  ASSERT_EQ(claim.Id, id);
  EXPECT_EQ(claim.Attempts, 1);
  ASSERT_TRUE(store_->BeginCall(claim, 30));
  EXPECT_EQ(store_->File(id, claim.Number, kNotSent, rules).State, "failed");
  EXPECT_EQ(Select("SELECT attempts || ' ' || cause FROM ostrel_messages"), "2 no carrier");
  EXPECT_EQ(store_->Retry(id), "");
  EXPECT_EQ(Claim().Id, id);
}

TEST_F(StoreOperations, AnExpiredMessageIsFiledExpiredAndNeverClaimed) {
  const std::string id = Queue("too late");
  Select("UPDATE ostrel_messages SET expires_at = now() - interval '1 second'");
  std::string error;
  EXPECT_FALSE(store_->ClaimNext(kHostA, 30, error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(State(id), "expired");
  EXPECT_EQ(store_->Counts().Expired, 1);
}

TEST_F(StoreOperations, AnIdleWorkerIsWokenByAMessageQueuedElsewhere) {
  ASSERT_EQ(store_->Listen(), "");
  bool alive = true;
  EXPECT_FALSE(store_->WaitForQueued(0, alive));
  EXPECT_TRUE(alive);
  EXPECT_FALSE(store_->NextDeadline());
  std::thread elsewhere([&] {
    auto other = Store();
    other->Queue({"0612345678", "from another host", "", "", {}}, std::time(nullptr));
  });
  // The wait ends by the notification; the bound only keeps a broken build from hanging.
  const bool woken = store_->WaitForQueued(120'000, alive);
  elsewhere.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(Claim().Message.Text, "from another host\n");
  const auto lease = store_->NextDeadline();
  ASSERT_TRUE(lease);
  EXPECT_GT(*lease, 20'000);
  EXPECT_LE(*lease, 30'000);
}

TEST_F(StoreOperations, AServerThatWentAwayEndsTheWaitAndIsReachedAgain) {
  ASSERT_EQ(store_->Listen(), "");
  const std::string id = Queue("during a restart");
  const TStoreClaim claim = Claim();
  ASSERT_TRUE(store_->BeginCall(claim, 30));
  bool alive = true;
  store_->WaitForQueued(0, alive);  // the notification of its own message
  ASSERT_TRUE(server_->Stop());
  EXPECT_FALSE(store_->WaitForQueued(120'000, alive));
  EXPECT_FALSE(alive);
  EXPECT_FALSE(store_->Connected());
  const auto lost = store_->File(id, claim.Number, kSent, {});
  EXPECT_FALSE(lost.Done);
  EXPECT_NE(lost.Error, "");
  ASSERT_TRUE(server_->Start());
  ASSERT_EQ(store_->Connect(), "");
  EXPECT_TRUE(store_->File(id, claim.Number, kSent, {}).Done);
  EXPECT_EQ(State(id), "sent");
}

}  // namespace
}  // namespace store_test
