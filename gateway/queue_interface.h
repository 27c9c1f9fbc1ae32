#pragma once
// Until the queue's own submission and state interfaces are merged: the
// declarations the gateway calls, with a small stand-in behind them.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "queue/spool.h"

namespace queue {

struct TSubmission {
  std::string Recipient;
  std::string Text;
  std::string Priority;
  std::string Expires;
  std::vector<std::pair<std::string, std::string>> Headers;
};
struct TSubmitted {
  std::string Id;
  std::vector<std::string> Warnings;
  std::string Refusal;
  std::string SpoolError;
};
TSubmitted Submit(const TSpool& spool, const TSubmission& submission);

struct TWorkerState {
  std::string Device, State, Since, MessageId, LastError;
  bool Ready() const { return State == "ready"; }
};
std::vector<TWorkerState> ReadWorkerStates(const TSpool& spool);

struct TQueueCounts {
  int Queued = 0, Sending = 0, Sent = 0, Failed = 0, Unknown = 0, Expired = 0;
  long OldestQueuedSeconds = -1;
};
TQueueCounts CountMessages(const TSpool& spool);
std::optional<std::string> MessageJson(const TSpool& spool, const std::string& id);

}  // namespace queue
