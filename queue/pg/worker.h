#pragma once
// The worker for one modem over the PostgreSQL store. Its call runs as with
// the folder spool (a claim folder of the host's own, under the state
// folder); the store holds the message, the claim and its lease.
//
//   STATE/spool/     the host's claim folders and the worker's state file
//   STATE/reports/   each call's outcome, kept until the database has it
//
// Idle, it waits on LISTEN and on the next lease or retry due; during a call
// it renews the lease; a call that began is finished even when the database
// is gone, its outcome kept until the link is back; while the database is
// unreachable it claims nothing and connects again with a doubling delay.

#include <string>

#include "queue/config.h"

namespace queue::pg {

struct TStoreWorkerOptions {
  std::string Url;
  std::string HostId;
  std::string StateFolder;  // /var/lib/ostrel, or --state DIR
  std::string Modem;
  // RetryDelay=, Attempts=, OnFiled= and Program=, read at start and on
  // SIGHUP as the folder worker reads them.
  TSettingsSources Settings;
  int LeaseSeconds = 30;
  int RenewSeconds = 10;
  bool Once = false;  // send what is ready, then exit
};

/// Runs until SIGTERM or SIGINT or, with `Once`, until nothing is ready;
/// SIGHUP reads the configuration again, and after each filing the hook
/// runs (hook.h; OSTREL_FILE empty: the message is in the database). The
/// exit code: 0, or 1 when it could not work (with `Once`: the store
/// unreachable).
int RunStoreWorker(const TStoreWorkerOptions& options);

}  // namespace queue::pg
