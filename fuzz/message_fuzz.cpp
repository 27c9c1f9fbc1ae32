// The message file reader on any file: a file it takes has a recipient the
// program accepts, a text that is UTF-8 and not empty, headers within their
// limits and free of control characters; and the file it writes back reads as
// the same message, byte for byte when written again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/system/recipient.h"
#include "platform/system/text.h"
#include "queue/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const queue::TParsed parsed = queue::ParseMessage(bytes);
  FUZZ_CHECK(parsed.Message.has_value() == parsed.Reason.empty());
  if (!parsed.Message) return 0;
  const queue::TMessage& message = *parsed.Message;
  FUZZ_CHECK(size <= queue::kMaxMessageFile);
  FUZZ_CHECK(message.Headers.size() <= queue::kMaxHeaderLines);
  FUZZ_CHECK(RecipientAccepted(Utf8ToCp1252(message.Recipient()).value_or("")));
  FUZZ_CHECK(Utf8ToCp1252(message.Text).has_value());
  FUZZ_CHECK(!queue::JoinWords({message.Text}).empty());
  for (const auto& [name, value] : message.Headers) {
    FUZZ_CHECK(!name.empty() && name.size() <= 64);
    FUZZ_CHECK(!HoldsControlCharacter(value));
  }
  const std::string written = queue::FormatMessage(message);
  const queue::TParsed again = queue::ParseMessage(written);
  FUZZ_CHECK(again.Message.has_value() || written.size() > queue::kMaxMessageFile);
  if (!again.Message) return 0;
  FUZZ_CHECK(again.Message->Headers == message.Headers);
  FUZZ_CHECK(again.Message->Text == message.Text);
  FUZZ_CHECK(queue::FormatMessage(*again.Message) == written);
  return 0;
}
