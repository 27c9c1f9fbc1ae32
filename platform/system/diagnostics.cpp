#include "platform/system/diagnostics.h"

#include <libintl.h>
#include <locale.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/system/error_text.h"
#include "platform/system/text.h"

namespace {

constexpr char kTextDomain[] = "ostrel";

// Set while InBothLanguages makes the English half on this thread.
thread_local bool making_english = false;

std::string Escape(const char* format, unsigned value) {
  char text[8];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

}  // namespace

TDiagnostic InBothLanguages(const std::function<std::string()>& make) {
  struct TEnglish {
    TEnglish() { making_english = true; }
    ~TEnglish() { making_english = false; }
  };
  TDiagnostic made;
  {
    const TEnglish english;
    made.English = make();
  }
  made.Local = make();
  return made;
}

const std::string& InThisLanguage(const TDiagnostic& diagnostic) {
  return making_english ? diagnostic.English : diagnostic.Local;
}

void TCauseLog::Note(const TDiagnostic& cause) {
  TDiagnostic escaped{EscapeForDiagnostic(cause.English), EscapeForDiagnostic(cause.Local)};
  TListener listener;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    causes_.push_back(escaped);
    listener = listener_;
  }
  // Outside the lock: the listener may hand the cause to another thread.
  if (listener) listener(escaped.Local);
}

void TCauseLog::Keep(const TCauseLog& other) {
  std::vector<TDiagnostic> kept;
  {
    const std::lock_guard<std::mutex> lock(other.mutex_);
    kept = other.causes_;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  causes_.insert(causes_.end(), kept.begin(), kept.end());
}

std::vector<std::string> TCauseLog::Noted() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> noted;
  for (const TDiagnostic& cause : causes_) noted.push_back(cause.Local);
  return noted;
}

std::vector<std::string> TCauseLog::NotedInEnglish() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> noted;
  for (const TDiagnostic& cause : causes_) noted.push_back(cause.English);
  return noted;
}

void TCauseLog::Clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  causes_.clear();
}

void TCauseLog::SetListener(TListener listener) {
  const std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
}

std::string EscapeForDiagnostic(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    const std::optional<TUtf8Sequence> sequence = DecodeUtf8At(utf8, pos);
    if (!sequence) {
      out += Escape("\\x%02X", static_cast<unsigned char>(utf8[pos++]));
      continue;
    }
    const char32_t code_point = sequence->CodePoint;
    if (code_point < 0x20 || code_point == 0x7F) {
      out += Escape("\\x%02X", static_cast<unsigned>(code_point));
    } else if (code_point >= 0x80 && code_point < 0xA0) {
      out += Escape("\\u%04X", static_cast<unsigned>(code_point));
    } else {
      out.append(utf8, pos, sequence->Length);
    }
    pos += sequence->Length;
  }
  return out;
}

std::string Cp1252ForDiagnostic(const std::string& cp1252) {
  return EscapeForDiagnostic(Cp1252ToUtf8(cp1252));
}

std::string PathForDiagnostic(const std::string& path) {
  return EscapeForDiagnostic(PathToSystem(path));
}

std::string HiddenSecret(const std::string& secret) {
  // Never more than half of it, so a short secret is not shown whole.
  const size_t shown = std::min<size_t>(2, secret.size() / 2);
  std::string hidden = secret.substr(0, shown);
  hidden.append("\x85 (").append(std::to_string(secret.size()));
  return hidden.append(secret.size() == 1 ? " character)" : " characters)");
}

std::string SecretForDiagnostic(const std::string& secret) {
  return Cp1252ForDiagnostic(HiddenSecret(secret));
}

std::string SystemReason(int error) {
  const char* name = strerrorname_np(error);
  const std::string text = Cp1252ToUtf8(making_english ? EnglishErrorText(error) : ErrorText(error));
  return text + " (" + (name ? name : "error " + std::to_string(error)) + ")";
}

TDiagnostic SystemReasonInBoth(int error) {
  return InBothLanguages([error] { return SystemReason(error); });
}

TDiagnostic TranslatedInBoth(const char* english) { return {english, Translated(english)}; }

#if defined(__SANITIZE_ADDRESS__)
// Memory kept until the process ends, which the leak checker is told of: the
// C library's locale paths, once a locale was loaded from LOCPATH, and
// fontconfig's configuration and the fonts the window's toolkit has loaded.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:__argz_add_sep\nleak:libfontconfig.so\n";
}
// Standard error is part of what the program shows: no table of the
// suppressions used at the end.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

void UseUserLanguage(const char* locale_dir) {
  setlocale(LC_MESSAGES, "");
  const char* chosen = std::getenv("OSTREL_LOCALEDIR");
  bindtextdomain(kTextDomain, chosen && *chosen ? chosen : locale_dir);
  // Diagnostics are UTF-8 whatever the character set of LC_CTYPE, which stays "C".
  bind_textdomain_codeset(kTextDomain, "UTF-8");
}

std::string Translated(const char* english) {
  return making_english ? english : dgettext(kTextDomain, english);
}

std::string Formatted(const std::string& pattern, std::initializer_list<std::string> values) {
  std::string out;
  const std::string* value = values.begin();
  size_t pos = 0;
  for (size_t at; (at = pattern.find("%s", pos)) != std::string::npos; pos = at + 2) {
    out.append(pattern, pos, at - pos);
    if (value != values.end()) out += *value++;
  }
  return out.append(pattern, pos);
}
