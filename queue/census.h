#pragma once
// What the spool holds, read by status, list, show and check (and the
// gateway's metrics): the messages by state, their counts, one message whole.

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "queue/message.h"
#include "queue/spool.h"

namespace queue {

/// One message as the spool holds it.
struct TListed {
  std::string State;      // queued, sending, sent, failed, unknown, expired
  std::string Id;
  TMessage Message;       // the headers that could be read, when the file is not a message
  std::string Queued;     // IsoTime: when it was queued
  std::string NextTry;    // queued: its Retry-After, if any
  std::string Filed;      // sent, failed, unknown, expired: when; sending: since
  std::string Modem;      // sending: on which modem
};

/// Every message, by state (queued, sending, sent, failed), each state by id.
std::vector<TListed> CollectMessages(const TSpool& spool);

/// The message `id` wherever it is; nothing when the id is unknown.
std::optional<TListed> FindMessage(const TSpool& spool, const std::string& id);

struct TQueueCounts {
  int Queued = 0, Sending = 0, Sent = 0, Failed = 0, Unknown = 0, Expired = 0;
  long OldestQueuedSeconds = -1;  // -1: none queued
};
TQueueCounts CountMessages(const TSpool& spool);
/// The same from messages already collected, at `now`.
TQueueCounts CountOf(const std::vector<TListed>& messages, std::time_t now);

/// show --json of one message; nothing when the id is unknown.
std::optional<std::string> MessageJson(const TSpool& spool, const std::string& id);

/// The JSON object of one message (as MessageJson writes it).
std::string ListedJson(const TListed& listed);

/// The states a message can be in, in the order they are listed.
const std::vector<std::string>& MessageStates();

}  // namespace queue
