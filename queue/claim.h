#pragma once
// Claims: a worker takes a message out of outgoing/ by renaming it into a
// claim folder of its own, work/PID.N/, which holds:
//
//   claim     who holds it (worker process, modem, since, message id); locked
//             with flock by the worker and inherited by its call, so the lock
//             ends only when both have ended
//   message   the message itself
//   begun     written and flushed just before the call starts
//   call.ini, call.txt, call.trace.txt, ok.txt, error.txt, stderr.txt
//             the call's configuration and what it left
//
// A claim whose lock is free belongs to nobody: it is filed by its call's
// files when the call ended, put back in the queue when the call had not
// begun, and filed as "Outcome: unknown" when it began and left no result.

#include <ctime>
#include <optional>
#include <string>

#include "queue/outcome.h"
#include "queue/spool.h"

namespace queue {

struct TFilingRules {
  int RetryDelay = 60;  // seconds before the first retry, doubled each time
  int Attempts = 5;     // calls before a passing failure becomes final
};

struct TClaim {
  std::string Folder;  // work/PID.N
  std::string Id;      // the message's id (its name in its state folders)
  std::string Modem;
  int LockFd = -1;     // holds the claim's lock; close-on-exec
};

/// Claims `name` of outgoing/ for `modem`; nothing when another worker took it
/// first (or it is gone). `reason` tells a failure of the spool itself.
std::optional<TClaim> ClaimMessage(const TSpool& spool, const std::string& name,
                                   const std::string& modem, std::string& reason);

/// Records that the call is about to begin, flushed to disk.
bool MarkBegun(const TClaim& claim);

/// The call's files in the claim folder, with what the caller saw of its end.
TCallFiles ReadCallFiles(const std::string& folder, std::optional<int> exit_code);

/// Files the claimed message by `outcome` (headers added as the state
/// requires), removes the claim folder and releases the lock. Where it went,
/// for the worker's report.
std::string FileClaim(const TSpool& spool, TClaim& claim, const TCallOutcome& outcome,
                      const TFilingRules& rules, std::time_t now);

/// Files a claim whose lock the caller has just taken from nobody (see above).
std::string RecoverClaim(const TSpool& spool, TClaim& claim, const TFilingRules& rules);

/// Opens the claim `folder`/claim; -1 when there is none.
int OpenClaimLock(const std::string& folder);
/// The claim at `folder` once its lock is held through `lock_fd`; nothing when
/// the folder no longer holds that very claim (it was filed meanwhile).
std::optional<TClaim> HeldClaim(const std::string& folder, int lock_fd);

/// What claim's lock file says: the worker's process, its modem and since when.
struct TClaimInfo {
  std::string Worker, Modem, Since, Id;
};
TClaimInfo ReadClaimInfo(const std::string& folder);

}  // namespace queue
