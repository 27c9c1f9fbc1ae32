#include "platform/classlib/dateutils.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdio>
#include <cstring>

namespace {

bool IsAsciiPunctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// The end of the conversion that begins at the "%" `p`, its flags, width and
// E or O modifier included ("%d", "%-m", "%Ey").
const char* AfterConversion(const char* p) {
  ++p;
  while (*p == '_' || *p == '-' || *p == '0' || *p == '^' || *p == '#') ++p;
  while (*p >= '0' && *p <= '9') ++p;
  if (*p == 'E' || *p == 'O') ++p;
  return *p ? p + 1 : p;
}

// The text that stands between the first two conversions of a strftime
// format, e.g. "." in "%d.%m.%Y", when it is one ASCII punctuation byte: a
// result line holds no other. A separator such as the Japanese year sign
// (three bytes in UTF-8), a letter or a blank gives `fallback`.
char SeparatorIn(const char* format, char fallback) {
  if (!format) return fallback;
  for (const char* p = std::strchr(format, '%'); p;) {
    const char* end = AfterConversion(p);
    if (end[-1] == 'T' || end[-1] == 'R') return ':';
    p = std::strchr(end, '%');
    if (!p) break;
    if (p == end) continue;
    return p == end + 1 && IsAsciiPunctuation(*end) ? *end : fallback;
  }
  return fallback;
}

char LocaleSeparator(nl_item item, char fallback) {
  locale_t user = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (user == static_cast<locale_t>(0)) return fallback;
  const char separator = SeparatorIn(nl_langinfo_l(item, user), fallback);
  freelocale(user);
  return separator;
}

}  // namespace

char DateSeparator() { return LocaleSeparator(D_FMT, '/'); }

char TimeSeparator() { return LocaleSeparator(T_FMT, ':'); }

std::string FormatDateTime(const std::string& pattern, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  const struct {
    const char* token;
    int value;
    const char* format;
  } fields[] = {{"yyyy", local.tm_year + 1900, "%04d"}, {"dd", local.tm_mday, "%02d"},
                {"mm", local.tm_mon + 1, "%02d"},       {"hh", local.tm_hour, "%02d"},
                {"nn", local.tm_min, "%02d"},           {"ss", local.tm_sec, "%02d"}};
  const char date_separator = DateSeparator();
  const char time_separator = TimeSeparator();
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    bool matched = false;
    for (const auto& field : fields) {
      const size_t length = std::char_traits<char>::length(field.token);
      if (pattern.compare(i, length, field.token) != 0) continue;
      char digits[16];
      std::snprintf(digits, sizeof(digits), field.format, field.value);
      out += digits;
      i += length;
      matched = true;
      break;
    }
    if (matched) continue;
    const char c = pattern[i++];
    out += c == '/' ? date_separator : c == ':' ? time_separator : c;
  }
  return out;
}
