#include "platform/serial/kernel_object.h"

#include <chrono>
#include <unordered_map>

namespace {

struct THandleTable {
  std::mutex mutex;
  uintptr_t next = 0x100;
  std::unordered_map<HANDLE, std::shared_ptr<TKernelObject>> objects;
};

THandleTable& Table() {
  static THandleTable table;
  return table;
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<TKernelObject> object) {
  THandleTable& table = Table();
  std::lock_guard lock(table.mutex);
  // Numbers are never reused, so a stale handle never names a newer object.
  table.next += 4;
  HANDLE handle = reinterpret_cast<HANDLE>(table.next);
  table.objects.emplace(handle, std::move(object));
  return handle;
}

std::shared_ptr<TKernelObject> LookUpHandle(HANDLE handle) {
  THandleTable& table = Table();
  std::lock_guard lock(table.mutex);
  auto it = table.objects.find(handle);
  return it == table.objects.end() ? nullptr : it->second;
}

BOOL Fail(int code) {
  SetLastError(static_cast<DWORD>(code));
  return FALSE;
}

BOOL CloseHandle(HANDLE handle) {
  std::shared_ptr<TKernelObject> object;
  {
    THandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    auto it = table.objects.find(handle);
    if (it == table.objects.end()) return Fail(EBADF);
    object = std::move(it->second);
    table.objects.erase(it);
  }
  object->Close();
  return TRUE;
}

void TEventObject::Set() {
  std::lock_guard lock(mutex_);
  signalled_ = true;
  changed_.notify_all();
}

void TEventObject::Reset() {
  std::lock_guard lock(mutex_);
  signalled_ = false;
}

bool TEventObject::Wait(DWORD milliseconds) {
  std::unique_lock lock(mutex_);
  auto signalled = [this] { return signalled_; };
  if (milliseconds == INFINITE) {
    changed_.wait(lock, signalled);
  } else if (!changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), signalled)) {
    return false;
  }
  if (!manual_) signalled_ = false;
  return true;
}

HANDLE CreateEventA(void* security, BOOL manual_reset, BOOL initial_state, const char* name) {
  if (security || name) {
    Fail(EINVAL);
    return nullptr;
  }
  return RegisterHandle(std::make_shared<TEventObject>(manual_reset, initial_state));
}

BOOL SetEvent(HANDLE handle) {
  auto event = LookUp<TEventObject>(handle);
  if (!event) return FALSE;
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  auto event = LookUp<TEventObject>(handle);
  if (!event) return FALSE;
  event->Reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto event = LookUp<TEventObject>(handle);
  if (!event) return WAIT_FAILED;
  return event->Wait(milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}
