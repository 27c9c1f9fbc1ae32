#pragma once
// The thread class. A thread cannot be suspended from outside here, so
// parking is done by the thread itself: the owner asks for it with
// `RequestPark`, and the body stops at its next `ParkPoint` until `Resume`
// or `Terminate`.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/classlib/events.h"

enum TThreadPriority : unsigned char {
  tpIdle,
  tpLowest,
  tpLower,
  tpNormal,
  tpHigher,
  tpHighest,
  tpTimeCritical
};

class TThread : public TObject {
 public:
  TThread() = default;
  /// Asks the thread to end and waits for it; a derived class whose body uses
  /// its own members must have waited before its own destructor returns.
  ~TThread() override;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  /// Runs `Execute` on a new thread; throws std::system_error when the system
  /// cannot create one.
  void Start();

  void Terminate();
  bool Terminated() const { return terminated_; }

  /// Time-critical is the highest round-robin real-time priority; the other
  /// levels are the normal policy. Where the process may not raise its
  /// priority, the thread keeps the one it has.
  void SetPriority(TThreadPriority priority);

  void RequestPark();
  void Resume();
  /// True from `RequestPark` until `Resume`: the owner's view of the thread.
  bool ParkRequested() const;
  /// True while the body waits in `ParkPoint`.
  bool Parked() const;
  /// Returns once the body waits in `ParkPoint` or has ended.
  void WaitUntilParked();

  /// Waits until the body has ended. On the main thread it keeps running the
  /// application's hand-overs meanwhile, so that a body blocked in
  /// `Synchronize` can finish.
  void WaitFor();
  bool Finished() const;
  /// The exception that ended the body, if any.
  std::exception_ptr FatalException() const { return fatal_; }

  /// Runs `method` on the main thread (through the application object) and
  /// returns once it has run; without an application object it runs here.
  void Synchronize(const std::function<void()>& method);

 protected:
  virtual void Execute() = 0;
  /// Blocks while parking is requested and the thread is not terminated.
  void ParkPoint();

 private:
  void Run();

  std::atomic<bool> terminated_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool park_requested_ = false;
  bool parked_ = false;
  bool finished_ = false;
  std::exception_ptr fatal_;
  std::thread thread_;
};
