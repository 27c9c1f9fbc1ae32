#pragma once
// The one rule that queues a message, for `add` and the gateway: the
// recipient as the program takes it, the text, its priority and expiry, then
// the file written whole into outgoing/.

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "queue/message.h"
#include "queue/spool.h"

namespace queue {

struct TSubmission {
  std::string Recipient;  // as the person wrote it (UTF-8): "+33 6 12-34-56-78" too
  std::string Text;       // UTF-8
  std::string Priority;   // "high", "normal", "low"; "" is normal
  std::string Expires;    // "" none; a duration ("90s", "15m", "2h", "1d") or an ISO 8601 date with offset
  std::vector<std::pair<std::string, std::string>> Headers;  // more headers (e.g. X-Submitted-By)
};

struct TSubmitted {
  std::string Id;                     // set when queued
  std::vector<std::string> Warnings;  // what the server will not get as written, English
  std::string Refusal;                // not empty: refused (never worth another try)
  std::string SpoolError;             // not empty: the spool could not take it
};

/// The message `submission` makes at `now`, as a store keeps it, in
/// `message`; Refusal set when it is refused (Id stays empty).
TSubmitted ComposeSubmission(const TSubmission& submission, std::time_t now, TMessage& message);

/// Queues `submission`. The texts are English, or the user's language in a
/// program that chose one (UseUserLanguage).
TSubmitted Submit(const TSpool& spool, const TSubmission& submission);
/// The same at the time `now` (Queued:, and a relative expiry from it).
TSubmitted SubmitAt(const TSpool& spool, const TSubmission& submission, std::time_t now);

}  // namespace queue
