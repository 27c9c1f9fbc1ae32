#pragma once
// What status, list, show and check read and what add and the gateway
// write, whatever keeps the messages: the folder spool, or a database
// (queue/pg/). The commands and the gateway are written once against this.

#include <optional>
#include <string>
#include <vector>

#include "queue/census.h"
#include "queue/spool.h"
#include "queue/submit.h"
#include "queue/worker_state.h"

namespace queue {

class TStoreReader {
 public:
  virtual ~TStoreReader() = default;
  /// Why the store cannot be read now; "" when it can.
  virtual std::string Unreadable() = 0;
  /// The same for the probe, which must also see the queued messages.
  virtual std::string QueueUnreadable() { return Unreadable(); }
  /// Every message, by state, each state by id.
  virtual std::vector<TListed> Messages() = 0;
  /// The message `id`; nothing when the id is unknown.
  virtual std::optional<TListed> Find(const std::string& id) = 0;
  /// Every worker that has said what it is doing, by device.
  virtual std::vector<TWorkerState> Workers() = 0;
};

class TStore : public TStoreReader {
 public:
  /// Queues `submission` (submit.h's rules).
  virtual TSubmitted Submit(const TSubmission& submission) = 0;
  /// Why a message could not be queued now; "" when it could.
  virtual std::string Unwritable() = 0;
};

/// The folder spool.
class TFolderStore : public TStore {
 public:
  explicit TFolderStore(TSpool spool) : spool_(std::move(spool)) {}
  std::string Unreadable() override;
  std::string QueueUnreadable() override;
  std::vector<TListed> Messages() override { return CollectMessages(spool_); }
  std::optional<TListed> Find(const std::string& id) override { return FindMessage(spool_, id); }
  std::vector<TWorkerState> Workers() override { return ReadWorkerStates(spool_); }
  TSubmitted Submit(const TSubmission& submission) override { return queue::Submit(spool_, submission); }
  std::string Unwritable() override;

 private:
  TSpool spool_;
};

}  // namespace queue
