#pragma once
// Threads that wait for the locks of claims that others hold (a call that
// outlived its worker, a worker of another modem), one a claim. A thread that
// gets its lock hands the claim to the worker's loop, which files it: the
// loop alone touches the spool's state and writes lines.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace queue {

class TLockWaiters {
 public:
  TLockWaiters();
  /// Readable while claims wait to be taken.
  int Fd() const;
  /// Waits in a thread of its own until `lock_fd` is locked, then hands it over with `name`.
  void Wait(const std::string& name, int lock_fd);

  struct THeld {
    std::string Name;
    int LockFd = -1;  // locked
  };
  /// The claims whose locks were taken since the last call.
  std::vector<THeld> Take();

 private:
  struct TShared {
    std::mutex Mutex;
    std::vector<THeld> Held;
    int EventFd = -1;
    ~TShared();
  };
  // Shared with the threads, which may outlive the worker.
  std::shared_ptr<TShared> shared_;
};

}  // namespace queue
