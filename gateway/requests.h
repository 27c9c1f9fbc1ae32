#pragma once
// The body of POST /v1/messages as the message to queue, and the bodies the
// gateway answers with. Parsing only: nothing here touches the spool.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "queue/submit.h"

namespace gateway {

/// The largest body the gateway takes.
inline constexpr size_t kMaxBody = 64 * 1024;

struct TRequestedMessage {
  std::optional<queue::TSubmission> Submission;
  std::string Error;  // why not, when Submission is empty
};

/// {"to": ..., "text": ..., "priority": ..., "expires": ...}
TRequestedMessage MessageFromJson(std::string_view body);

/// The fields of a form (to, text, priority, expires), as decoded.
using TFormFields = std::vector<std::pair<std::string, std::string>>;
TRequestedMessage MessageFromForm(const TFormFields& fields);

/// {"id": ..., "warnings": [...]}
std::string CreatedBody(const queue::TSubmitted& submitted);
/// {"error": REASON}
std::string ErrorBody(const std::string& reason);

}  // namespace gateway
