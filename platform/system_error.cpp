// The thread's last error, the system's message texts and the process
// priority class.

#include <locale.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>

#include "platform/text.h"
#include "platform/winapi.h"

namespace {

thread_local DWORD last_error = 0;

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

bool IsTrailingJunk(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' || byte == 0x7F || c == '.';
}

DWORD ClassOfNice(int nice) {
  if (nice >= 15) return IDLE_PRIORITY_CLASS;
  if (nice <= -15) return REALTIME_PRIORITY_CLASS;
  if (nice <= -5) return HIGH_PRIORITY_CLASS;
  return NORMAL_PRIORITY_CLASS;
}

std::atomic<DWORD>& RecordedClass() {
  static std::atomic<DWORD> priority_class = ClassOfNice(getpriority(PRIO_PROCESS, 0));
  return priority_class;
}

}  // namespace

DWORD GetLastError() { return last_error; }

void SetLastError(DWORD code) { last_error = code; }

std::string SysErrorMessage(DWORD code) {
  const std::string utf8 = strerror_l(static_cast<int>(code), MessageLocale());
  std::string text = Utf8ToCp1252(utf8).value_or(utf8);
  if (text.size() > 256) text.resize(256);
  while (!text.empty() && IsTrailingJunk(text.back())) text.pop_back();
  return text;
}

HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

DWORD GetPriorityClass(HANDLE process) {
  if (process != GetCurrentProcess()) {
    SetLastError(EINVAL);
    return 0;
  }
  return RecordedClass();
}

BOOL SetPriorityClass(HANDLE process, DWORD priority_class) {
  const bool known =
      priority_class == IDLE_PRIORITY_CLASS || priority_class == NORMAL_PRIORITY_CLASS ||
      priority_class == HIGH_PRIORITY_CLASS || priority_class == REALTIME_PRIORITY_CLASS;
  if (process != GetCurrentProcess() || !known) {
    SetLastError(EINVAL);
    return FALSE;
  }
  RecordedClass() = priority_class;
  return TRUE;
}
