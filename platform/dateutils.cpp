#include "platform/dateutils.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdio>

namespace {

// The first character that stands between two conversions of a strftime
// format, e.g. "." in "%d.%m.%Y".
char SeparatorIn(const char* format, char fallback) {
  if (!format) return fallback;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    if (!*++p) break;
    if (*p == 'T' || *p == 'R') return ':';
    if (p[1] && p[1] != '%') return p[1];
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
