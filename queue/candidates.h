#pragma once
// The files a worker has seen in outgoing/, in the order it first saw them,
// and when each may be taken: a file found at start once it has stood
// unchanged for a second, a message queued again once its Retry-After has
// passed (or its expiry, to be filed expired). The highest priority is taken
// first, then the first seen.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "queue/clock.h"
#include "queue/schedule.h"
#include "queue/spool.h"

namespace queue {

class TCandidates {
 public:
  using TTime = TClock::TTime;
  /// Hears of what the worker leaves alone, a line for its log.
  using TReporter = std::function<void(const std::string&)>;

  TCandidates(const TSpool& spool, const TClock& clock, TReporter report);

  /// Every file of outgoing/ not seen yet, oldest change first; each is taken
  /// once it has not changed for a second (no close of its writer was seen).
  void Scan();
  /// A file closed or renamed into outgoing/: complete now.
  void Seen(const std::string& name);
  void Forget(const std::string& name);

  /// Of the files that may be taken at `now`, the first seen of the highest
  /// priority; `next` becomes the earliest time another one may.
  std::optional<std::string> Next(TTime now, TTime& next);
  /// True when a file found unchanged for less than a second may become ready.
  bool Settling(TTime now) const;

 private:
  struct TCandidate {
    uint64_t Order = 0;       // when first seen, as a count
    TTime ReadyAt{};          // not before then
    ino_t Inode = 0;          // the file looked at last; 0 for none yet
    std::optional<TTime> RetryAfter;
    std::optional<TTime> Expires;
    TPriority Priority = TPriority::pNormal;
    bool Read = false;        // its Retry-After, expiry and priority are known
    bool Settle = false;      // found, not closed: taken once unchanged for a second
  };
  void Add(const std::string& name, TTime ready_at, bool settle);
  static TTime ReadyAt(const TCandidate& candidate, TTime now);
  // Looks at the file again; false when it is gone.
  bool Refresh(const std::string& name, TCandidate& candidate, TTime now);

  TSpool spool_;
  const TClock& clock_;
  TReporter report_;
  std::map<std::string, TCandidate> candidates_;
  std::map<uint64_t, std::string> by_order_;
  uint64_t seen_ = 0;
};

}  // namespace queue
