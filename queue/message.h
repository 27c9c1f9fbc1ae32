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

struct TMessage {
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Text;

  /// The first header of that name (letter case aside), if any.
  std::optional<std::string> Header(std::string_view name) const;
  /// Sets header `name` to `value`, replacing every header of that name.
  void SetHeader(const std::string& name, const std::string& value);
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

/// `text` with every control character replaced by a blank, for one header line.
std::string OneLine(std::string_view text);

}  // namespace queue
