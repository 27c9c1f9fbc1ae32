#pragma once
// Whether a process named by a lock file is still there.

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <optional>

/// True when process `pid` runs: signal 0 reaches it, or it runs as another
/// user (EPERM). Ids of 0 and below name no single process.
inline bool ProcessRunning(long pid) {
  return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

/// Whether process `pid` has the character device `device` open: nothing
/// when its descriptors cannot be read (another user's process, no /proc).
std::optional<bool> ProcessHoldsDevice(long pid, dev_t device);
