#pragma once
// The worker for one modem: claims the queued message first seen, runs its
// call, files it, and waits for what comes next in one place.

#include <string>

#include "queue/claim.h"
#include "queue/clock.h"
#include "queue/spool.h"

namespace queue {

struct TWorkerOptions {
  TSpool Spool;
  std::string Modem;
  std::string Program;
  TFilingRules Rules;
  bool Once = false;
  TClock* Clock = nullptr;  // the system's clock when none is given
};

/// Runs until a signal (SIGTERM, SIGINT, SIGHUP) or, with `Once`, until the
/// queue holds nothing ready. The exit code: 0, or 1 when the spool cannot be
/// worked.
int RunWorker(const TWorkerOptions& options);

}  // namespace queue
