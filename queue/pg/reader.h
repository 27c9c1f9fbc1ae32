#pragma once
// The PostgreSQL store as status, list, show and check read it: each row as
// the folder spool would show the message, its filing headers included.

#include <string>

#include "queue/pg/store.h"
#include "queue/store.h"

namespace queue::pg {

class TPgReader : public TStoreReader {
 public:
  explicit TPgReader(std::string url) : store_(std::move(url)) {}
  std::string Unreadable() override;
  std::vector<TListed> Messages() override;
  std::optional<TListed> Find(const std::string& id) override;
  /// Each worker as HOST:DEVICE; one that holds no live session reads as stopped.
  std::vector<TWorkerState> Workers() override;

 private:
  std::vector<TListed> Select(const std::string& where, const TParams& params);
  TPgStore store_;
  std::string unreadable_;
  bool connected_ = false;
};

/// The key of the session lock a live worker of `host` and `device` holds.
inline constexpr const char* kWorkerLockSql =
    "SELECT pg_try_advisory_lock(7301, hashtext($1 || ' ' || $2))";

}  // namespace queue::pg
