#include "platform/classlib/thread.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>

#include "platform/classlib/application.h"

TThread::~TThread() {
  if (!thread_.joinable()) return;
  Terminate();
  WaitFor();
}

void TThread::Start() {
  thread_ = std::thread([this] { Run(); });
}

void TThread::Run() {
  try {
    Execute();
  } catch (...) {
    // Kept for the owner to look at, as an exception must not leave a thread.
    fatal_ = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  if (Application) Application->Wake();
}

void TThread::Terminate() {
  std::lock_guard lock(mutex_);
  terminated_ = true;
  changed_.notify_all();
}

void TThread::SetPriority(TThreadPriority priority) {
  if (!thread_.joinable()) return;
  const bool critical = priority == tpTimeCritical;
  const int policy = critical ? SCHED_RR : SCHED_OTHER;
  sched_param param{};
  param.sched_priority = critical ? sched_get_priority_max(SCHED_RR) : 0;
  // Refused without the right to raise priority: the thread keeps its own.
  pthread_setschedparam(thread_.native_handle(), policy, &param);
}

void TThread::RequestPark() {
  std::lock_guard lock(mutex_);
  park_requested_ = true;
}

void TThread::Resume() {
  std::lock_guard lock(mutex_);
  park_requested_ = false;
  changed_.notify_all();
}

bool TThread::ParkRequested() const {
  std::lock_guard lock(mutex_);
  return park_requested_;
}

bool TThread::Parked() const {
  std::lock_guard lock(mutex_);
  return parked_;
}

void TThread::WaitUntilParked() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return parked_ || finished_; });
}

void TThread::ParkPoint() {
  std::unique_lock lock(mutex_);
  if (!park_requested_ || terminated_) return;
  parked_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return !park_requested_ || terminated_; });
  parked_ = false;
}

bool TThread::Finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void TThread::WaitFor() {
  const bool serve = Application && Application->IsMainThread();
  auto finished = [this] { return finished_; };
  std::unique_lock lock(mutex_);
  if (!serve) changed_.wait(lock, finished);
  while (!finished_) {
    lock.unlock();
    Application->CheckSynchronize();
    lock.lock();
    // A hand-over does not wake this wait, so it looks again every millisecond.
    changed_.wait_for(lock, std::chrono::milliseconds(1), finished);
  }
  lock.unlock();
  if (thread_.joinable()) thread_.join();
}

void TThread::Synchronize(const std::function<void()>& method) {
  if (Application) {
    Application->Synchronize(method);
  } else {
    method();
  }
}
