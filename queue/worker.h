#pragma once
// The worker for one modem: claims the oldest queued message, runs its call,
// files it, and waits on inotify while nothing is queued.

#include <string>

#include "queue/claim.h"
#include "queue/spool.h"

namespace queue {

struct TWorkerOptions {
  TSpool Spool;
  std::string Modem;
  std::string Program;
  TFilingRules Rules;
  bool Once = false;
};

/// Runs until a signal (SIGTERM, SIGINT, SIGHUP) or, with `Once`, until the
/// queue holds nothing ready. The exit code: 0, or 1 when the spool cannot be
/// worked at all.
int RunWorker(const TWorkerOptions& options);

}  // namespace queue
