#pragma once
// The PostgreSQL store as the commands and the gateway use it: each row read
// as the folder spool would show the message, its filing headers included.
// One connection, made at first use: one store per thread.

#include <memory>
#include <string>

#include "queue/pg/store.h"
#include "queue/store.h"

namespace queue::pg {

class TDatabaseStore : public TStore {
 public:
  explicit TDatabaseStore(std::string url) : store_(std::move(url)) {}
  std::string Unreadable() override;
  std::vector<TListed> Messages() override;
  std::optional<TListed> Find(const std::string& id) override;
  /// Each worker as HOST:DEVICE; one that holds no live session reads as stopped.
  std::vector<TWorkerState> Workers() override;
  TSubmitted Submit(const TSubmission& submission) override;
  std::string Unwritable() override { return Unreadable(); }

 private:
  std::vector<TListed> Select(const std::string& where, const TParams& params);
  TPgStore store_;
  std::string unreadable_;
  bool connected_ = false;
};

/// The key of the session lock a live worker of `host` and `device` holds.
inline constexpr const char* kWorkerLockSql =
    "SELECT pg_try_advisory_lock(7301, hashtext($1 || ' ' || $2))";

/// The store `text` names: a database for a postgresql:// address, else the
/// folder spool (`text`, else $OSTREL_SPOOL, else /var/spool/ostrel).
std::unique_ptr<TStore> OpenStore(const std::string& text);

}  // namespace queue::pg
