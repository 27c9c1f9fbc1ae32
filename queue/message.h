#pragma once
// A message file of the spool: header lines "Name: value", an empty line, then
// the text, all in UTF-8. Read with limits, since any program may drop one.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sms/message_text.h"

namespace queue {

inline constexpr size_t kMaxMessageFile = 64 * 1024;
inline constexpr size_t kMaxHeaderLines = 64;
inline constexpr size_t kMaxHeaderLine = 1000;

/// The headers the queue sets when it files a message; a message queued again
/// by hand loses them.
inline constexpr const char* kFilingHeaders[] = {"Retry-After", "Failed", "Cause", "Outcome",  "Result",
                                                 "Sent",        "Modem",  "Attempts", "Warning"};

struct TMessage {
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Text;

  /// The first header of that name (letter case aside), if any.
  std::optional<std::string> Header(std::string_view name) const;
  /// Sets header `name` to `value`, replacing every header of that name.
  void SetHeader(const std::string& name, const std::string& value);
  /// Adds a header after the others, even when one of that name exists.
  void AddHeader(const std::string& name, const std::string& value);
  void RemoveHeader(std::string_view name);
  std::string Recipient() const { return Header("To").value_or(""); }
};

/// The message in `bytes`, or the reason why it is not one: headers and their
/// limits, a single "To:" that the program accepts, UTF-8 throughout, a text
/// that is not empty.
struct TParsed {
  std::optional<TMessage> Message;
  std::string Reason;
};
TParsed ParseMessage(std::string_view bytes);

/// The file form of `message`, lines ended by LF.
std::string FormatMessage(const TMessage& message);

/// Why `recipient` (UTF-8) cannot be queued, or "" when the program takes it.
std::string RecipientRefusal(const std::string& recipient);

/// The message text as the program builds it from its words: the program's
/// own rule (sms/message_text.h).
using ::JoinWords;

/// The longest header value the queue writes, in bytes: a filed message stays
/// within the reader's line limit.
inline constexpr size_t kMaxHeaderValue = 900;

/// `text` fit for one header line, a log line or a listing: control
/// characters and bytes that are not UTF-8 escaped, blanks trimmed, cut to
/// kMaxHeaderValue bytes at a character's end.
std::string HeaderValue(std::string_view text);

/// True when `name` may be a message's id: 1 to 128 letters, digits, "-",
/// "_", "." and "+", neither beginning with "." nor "-".
bool SafeId(std::string_view name);

}  // namespace queue
