#pragma once
// The commands that queue, show and steer messages (the worker is worker.h).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "queue/check.h"
#include "queue/spool.h"
#include "queue/store.h"
#include "queue/submit.h"

namespace queue {

struct TAddOptions {
  std::string Priority;  // "" normal
  std::string Expires;   // "" none; a duration or a date
};

/// Queues the message RECIPIENT WORD... ("-" as the only word: the text from
/// standard input); prints its id, and its warnings on standard error. 0
/// queued, 1 the spool refused it, 2 the message was refused.
int AddMessage(const TSpool& spool, const TAddOptions& options, const std::string& recipient,
               const std::vector<std::string>& words);
/// The same through `submit`, for another store.
int AddMessageWith(const std::function<TSubmitted(const TSubmission&)>& submit, const TAddOptions& options,
                   const std::string& recipient, const std::vector<std::string>& words);

/// Counts by state, the messages being sent and waiting for a retry, the
/// oldest one's age, a line per worker.
int ShowStatus(const TSpool& spool, bool json);
int ShowStatus(TStoreReader& store, bool json);

/// One line per message: state, id, recipient, priority, queued, next try or
/// filed. `state` empty: all.
int ListMessages(const TSpool& spool, const std::string& state, bool json);
int ListMessages(TStoreReader& store, const std::string& state, bool json);

/// One message whole: state, headers, result, warnings, cause. 1 when the id
/// is unknown.
int ShowMessage(const TSpool& spool, const std::string& id, bool json);
int ShowMessage(TStoreReader& store, const std::string& id, bool json);

/// The probe's line on standard output; its exit status (check.h).
int CheckQueue(const TSpool& spool, const TCheckLimits& limits);
int CheckQueue(TStoreReader& store, const TCheckLimits& limits);

struct TRetryOptions {
  std::string Expires;  // a new expiry: a duration from now
  bool NoExpires = false;
};

/// Puts a failed (or unknown, or expired) message back in the queue; an
/// expired one only with a new expiry or none.
int RetryMessage(const TSpool& spool, const std::string& id, const TRetryOptions& options);

}  // namespace queue
