// The command line on any arguments: the conversion from UTF-8 to
// Windows-1252 and the program's rules on the recipient and the message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/uostrel.h"
#include "fuzz/fuzz_check.h"
#include "platform/classlib/commandline.h"
#include "platform/system/diagnostics.h"
#include "platform/system/text.h"

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

size_t CodePoints(const std::string& utf8) {
  size_t count = 0;
  for (const unsigned char c : utf8) count += (c & 0xC0) != 0x80;
  return count;
}

// A valid argument is composed, then converted: at most one byte per
// character (a letter and its combining accent become one, "e" U+0301 ->
// "é"); a character that is not ASCII never becomes an ASCII control
// character, and Windows-1252 text goes to UTF-8 and back unchanged.
void CheckConversion(const std::string& raw, const std::string& converted) {
  const auto cp1252 = ComposedUtf8ToCp1252(raw);
  if (!cp1252) {
    FUZZ_CHECK(converted == raw);
    return;
  }
  FUZZ_CHECK(converted == *cp1252);
  FUZZ_CHECK(converted.size() <= CodePoints(raw));
  FUZZ_CHECK(Utf8ToCp1252(raw).has_value());
  size_t controls_in = 0, controls_out = 0;
  for (const unsigned char c : raw) controls_in += IsControl(c);
  for (const unsigned char c : converted) controls_out += IsControl(c);
  FUZZ_CHECK(controls_out == controls_in);
  FUZZ_CHECK(Utf8ToCp1252(Cp1252ToUtf8(converted)) == converted);
}

// The rule: ten characters beginning "06" or "07", or any text beginning
// "00", and no control character in either.
void CheckRecipient(const std::string& recipient) {
  const bool mobile =
      recipient.size() == 10 && (recipient.starts_with("06") || recipient.starts_with("07"));
  bool control = false;
  for (const unsigned char c : recipient) control = control || IsControl(c);
  const bool accepted = RecipientAccepted(recipient);
  FUZZ_CHECK(accepted == ((mobile || recipient.starts_with("00")) && !control));
  if (!accepted) return;
  const std::string given = RecipientForComponent(recipient);
  if (recipient.starts_with("00")) {
    FUZZ_CHECK(given == "+" + recipient.substr(2, 128));
  } else {
    FUZZ_CHECK(given == recipient);
  }
}

// The message is the arguments after the recipient without the blanks and
// controls at both ends: empty only when they hold nothing else.
void CheckMessage() {
  bool printable = false;
  for (int i = 2; i <= ParamCount(); ++i) {
    for (const unsigned char c : ParamStr(i)) printable = printable || c > 32;
  }
  const std::string message = MessageFromArguments();
  FUZZ_CHECK(message.empty() == !printable);
  if (message.empty()) return;
  FUZZ_CHECK(static_cast<unsigned char>(message.front()) > 32);
  FUZZ_CHECK(static_cast<unsigned char>(message.back()) > 32);
}

}  // namespace

// The input holds the arguments after the program's name, each ended by NUL.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> raw = {"ostrel"};
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (size_t start = 0; start < input.size() && raw.size() < 16;) {
    size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    raw.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::vector<const char*> argv;
  for (const auto& argument : raw) argv.push_back(argument.c_str());
  TCauseLog causes;  // the program's own path is the fuzzer's, always known
  SetCommandLine(static_cast<int>(argv.size()), argv.data(), causes);

  int index = 0;
  for (size_t i = 1; i < raw.size(); ++i) {
    if (raw[i].empty()) continue;  // skipped, as the Windows rule skips ""
    CheckConversion(raw[i], ParamStr(++index));
  }
  FUZZ_CHECK(ParamCount() == index);
  CheckRecipient(ParamStr(1));
  CheckMessage();
  return 0;
}
