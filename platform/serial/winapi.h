#pragma once
// The Windows-shaped base that the serial device API stands on: handles,
// events and waits, the thread's last error with its message text, and the
// process priority class. Error codes are errno values throughout.

#include <cerrno>
#include <cstdint>
#include <string>

using BOOL = int;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using ULONG_PTR = uintptr_t;
using HANDLE = void*;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

/// The value of a handle that names nothing (all bits set).
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

/// A transfer that goes on in the background (errno's "in progress").
constexpr DWORD ERROR_IO_PENDING = EINPROGRESS;

/// Closes any handle of this layer; the handle is invalid afterwards.
BOOL CloseHandle(HANDLE object);

/// Events: manual-reset events stay signalled until reset, auto-reset events
/// are reset by the wait that they end. Security attributes and names are not
/// supported (pass nullptr).
HANDLE CreateEventA(void* security, BOOL manual_reset, BOOL initial_state, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
/// WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED for a handle that is not an event.
DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds);

/// The calling thread's last error code (an errno value, 0 for none).
DWORD GetLastError();
void SetLastError(DWORD code);
/// The system's message for `code`, as ErrorText (platform/system/error_text.h) gives it.
std::string SysErrorMessage(DWORD code);

/// Process priority classes.
constexpr DWORD IDLE_PRIORITY_CLASS = 0x40;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20;
constexpr DWORD HIGH_PRIORITY_CLASS = 0x80;
constexpr DWORD REALTIME_PRIORITY_CLASS = 0x100;

/// The pseudo handle of the running process (all bits set, as on Windows).
HANDLE GetCurrentProcess();
/// The class last set, initially the one the process's nice value stands for.
/// The class is recorded, not applied: Linux nice values belong to each thread
/// and an unprivileged process that lowers its priority cannot raise it back,
/// so applying a class could leave the process slowed down for good.
DWORD GetPriorityClass(HANDLE process);
BOOL SetPriorityClass(HANDLE process, DWORD priority_class);
