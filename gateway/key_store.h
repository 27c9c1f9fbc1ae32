#pragma once
// Records kept on disk by key for a while: the answers given to requests with
// an Idempotency-Key, and the Alertmanager notifications already queued. A
// record is flushed to disk before the gateway answers, so it survives a
// crash or a restart; it counts for `lifetime` seconds after it was written.

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace gateway {

/// A hash of `text` that every run of every build computes alike (FNV-1a), in hex.
std::string StableHash(const std::string& text);

class TKeyStore {
 public:
  TKeyStore(std::string folder, std::time_t lifetime);

  /// The record kept for `key`, if one is younger than the lifetime.
  std::optional<std::string> Find(const std::string& key) const;
  /// Keeps `record` for `key`, durably; the reason on failure, else "".
  std::string Keep(const std::string& key, const std::string& record);
  /// Removes the records past their lifetime (at most once an hour).
  void Sweep();

  /// Holds `key` for one request at a time, so that two at once with the
  /// same key cannot both act.
  class TLock {
   public:
    TLock(TKeyStore& store, std::string key);
    ~TLock();
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;

   private:
    TKeyStore& store_;
    std::string key_;
  };

 private:
  std::string FileOf(const std::string& key) const;

  std::string folder_;
  std::time_t lifetime_;
  std::time_t swept_ = 0;
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> held_;
};

}  // namespace gateway
