#pragma once
// The worker for one modem: claims the queued message first seen, runs its
// call, files it, and waits for what comes next in one place.

#include <functional>
#include <string>

#include "queue/claim.h"
#include "queue/clock.h"
#include "queue/config.h"
#include "queue/spool.h"

namespace queue {

struct TWorkerOptions {
  TSpool Spool;
  std::string Modem;
  std::string Program;
  TFilingRules Rules;
  std::string OnFiled;  // run after each filing (hook.h); "" none
  bool Once = false;
  TClock* Clock = nullptr;  // the system's clock when none is given
  // The configuration, read at start and on SIGHUP; "" none. Its values come
  // over Program, Rules and OnFiled above, and CommandLine's over them.
  std::string ConfigPath;
  bool ConfigRequired = false;  // named by --config: it must exist
  TQueueConfig CommandLine;
  // Why the device cannot be used now ("" usable); DeviceProblem when none.
  std::function<std::string(const std::string&)> LookAtDevice;
};

/// Runs until SIGTERM or SIGINT or, with `Once`, until the queue holds nothing
/// ready; SIGHUP reads the configuration again. The exit code: 0, or 1 when
/// the spool cannot be worked.
int RunWorker(const TWorkerOptions& options);

}  // namespace queue
