#pragma once
// The commands that queue, show and steer messages (the worker is worker.h).

#include <string>
#include <vector>

#include "queue/spool.h"

namespace queue {

/// Queues the message RECIPIENT WORD... ("-" as the only word: the text from
/// standard input); prints its id. 0 queued, 1 the spool refused it, 2 the
/// message was refused.
int AddMessage(const TSpool& spool, const std::string& recipient, const std::vector<std::string>& words);

/// Counts by state, the messages being sent, the oldest queued one's age.
int ShowStatus(const TSpool& spool, bool json);

/// One line per message: state, id, recipient, date. `state` empty: all.
int ListMessages(const TSpool& spool, const std::string& state);

/// Puts a failed (or unknown) message back in the queue.
int RetryMessage(const TSpool& spool, const std::string& id);

}  // namespace queue
