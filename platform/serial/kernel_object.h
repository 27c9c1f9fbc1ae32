#pragma once
// What a handle of the Windows-shaped layer stands for. Handles are numbers
// in a table of live objects, so a closed or made-up handle fails with EBADF
// instead of reaching freed memory; a lookup keeps the object alive for as
// long as the caller holds it.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/serial/winapi.h"

class TKernelObject {
 public:
  virtual ~TKernelObject() = default;
  /// Called once by CloseHandle, before the handle is forgotten.
  virtual void Close() {}
};

HANDLE RegisterHandle(std::shared_ptr<TKernelObject> object);

/// The object behind `handle` when it is of type T; otherwise nullptr and
/// EBADF as the last error.
std::shared_ptr<TKernelObject> LookUpHandle(HANDLE handle);
template <typename T>
std::shared_ptr<T> LookUp(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<T>(LookUpHandle(handle));
  if (!object) SetLastError(EBADF);
  return object;
}

/// Sets the last error to `code` and returns FALSE, for `return Fail(errno);`.
BOOL Fail(int code);

class TEventObject : public TKernelObject {
 public:
  TEventObject(bool manual_reset, bool signalled) : manual_(manual_reset), signalled_(signalled) {}
  void Set();
  void Reset();
  /// True when signalled within `milliseconds` (INFINITE: no limit).
  bool Wait(DWORD milliseconds);

 private:
  const bool manual_;
  bool signalled_;
  std::mutex mutex_;
  std::condition_variable changed_;
};
