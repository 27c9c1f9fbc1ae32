#include "platform/system/error_text.h"

#include <locale.h>
#include <string.h>

#include "platform/system/text.h"

namespace {

// LC_MESSAGES from the environment picks the language; the texts come as
// UTF-8 so that they can be converted to Windows-1252.
locale_t MessageLocale() {
  static const locale_t locale = [] {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    locale_t messages = newlocale(LC_MESSAGES_MASK, "", utf8);
    if (messages) return messages;
    return utf8 ? utf8 : newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  }();
  return locale;
}

locale_t EnglishLocale() {
  static const locale_t locale = [] {
    locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return utf8 ? utf8 : newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  }();
  return locale;
}

bool IsTrailingJunk(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' || byte == 0x7F || c == '.';
}

// As Windows-1252, at most 256 characters, without what ends the system's text.
std::string Trimmed(const std::string& utf8) {
  std::string text = Utf8ToCp1252(utf8).value_or(utf8);
  if (text.size() > 256) text.resize(256);
  while (!text.empty() && IsTrailingJunk(text.back())) text.pop_back();
  return text;
}

}  // namespace

std::string ErrorText(int code) { return Trimmed(strerror_l(code, MessageLocale())); }

std::string EnglishErrorText(int code) { return Trimmed(strerror_l(code, EnglishLocale())); }
