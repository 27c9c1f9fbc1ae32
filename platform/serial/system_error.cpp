// The thread's last error, the system's message texts and the process
// priority class.

#include <sys/resource.h>

#include <atomic>

#include "platform/serial/winapi.h"
#include "platform/system/error_text.h"

namespace {

// Each thread has its own value, so a failure on a transfer worker's thread does not show up in
// the caller's GetLastError.
thread_local DWORD last_error = 0;

// The tests run from the extremes inwards: 15 and above is idle, -20 realtime, -5 high, and 0 or
// 10 normal.
DWORD ClassOfNice(int nice) {
  if (nice >= 15) return IDLE_PRIORITY_CLASS;
  if (nice <= -15) return REALTIME_PRIORITY_CLASS;
  if (nice <= -5) return HIGH_PRIORITY_CLASS;
  return NORMAL_PRIORITY_CLASS;
}

// The nice value is read once, on first use; later changes to it are not seen.
std::atomic<DWORD>& RecordedClass() {
  static std::atomic<DWORD> priority_class = ClassOfNice(getpriority(PRIO_PROCESS, 0));
  return priority_class;
}

}  // namespace

DWORD GetLastError() { return last_error; }

void SetLastError(DWORD code) { last_error = code; }

std::string SysErrorMessage(DWORD code) { return ErrorText(static_cast<int>(code)); }

HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

DWORD GetPriorityClass(HANDLE process) {
  if (process != GetCurrentProcess()) {
    SetLastError(EINVAL);
    // 0 is none of the class values, so it marks the failure.
    return 0;
  }
  return RecordedClass();
}

BOOL SetPriorityClass(HANDLE process, DWORD priority_class) {
  // Only exact values count; two classes combined, such as 0x60, are refused and the recorded
  // class stays as it was.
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
