#pragma once
// The application object: main form, message loop, terminate flag and the
// thread-safe hand-over of a method to the main thread.
//
// Messages are hand-overs from other threads, close requests (signals) and
// timer ticks, plus whatever the front end has pending. `ProcessMessages`
// handles all of them and returns; `IdleWait` blocks until the next one or a
// time limit, so that the program's wait loops do not spin.

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/classlib/classes.h"
#include "platform/classlib/frontend.h"
#include "platform/system/doorbell.h"

class TForm;
class TTimer;

class TApplication : public TComponent {
 public:
  /// Becomes the process's `Application` until it is destroyed.
  explicit TApplication(std::unique_ptr<TFrontEnd> front_end = nullptr);
  ~TApplication() override;

  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& title) { title_ = title; }

  TForm* MainForm() const { return main_form_; }
  /// Called by each form created with the application as owner; the first
  /// becomes the main form.
  void AddForm(TForm* form);

  /// Shows the main form, then handles messages until `Terminate`.
  void Run();
  /// Handles every pending message; true when there was at least one.
  bool ProcessMessages();
  /// Blocks until a message is pending or the tick counter has moved on by
  /// `milliseconds` (UINT32_MAX: no limit): the tick clock's idle step
  /// (TTickClock::Idle).
  void IdleWait(uint32_t milliseconds);

  void Terminate();
  bool Terminated() const { return terminated_; }

  /// Shows the message of an exception that escaped an event handler; the
  /// silent abort shows nothing.
  void HandleException(const std::exception& e);

  /// Runs `method` on the main thread and returns once it has run; an
  /// exception it raises is raised again here. On the main thread it runs at once.
  void Synchronize(const std::function<void()>& method);
  /// Runs the pending hand-overs only; true when there was at least one.
  bool CheckSynchronize();
  /// Wakes `IdleWait` and the front end's wait; safe from any thread.
  void Wake();
  bool IsMainThread() const { return std::this_thread::get_id() == main_thread_; }

  TFrontEnd& FrontEnd() { return *front_end_; }

  void AddTimer(TTimer* timer);
  void RemoveTimer(TTimer* timer);

  /// Makes SIGINT, SIGTERM and SIGHUP close the application.
  void CatchCloseSignals();

 private:
  struct HandOver;

  bool RunTimers();
  bool TakeCloseRequest();
  int NextTimerDelay() const;
  void DrainWakeUps();
  void ArmTimer(uint32_t milliseconds);
  bool Pending();

  std::string title_;
  TForm* main_form_ = nullptr;
  bool terminated_ = false;
  std::unique_ptr<TFrontEnd> front_end_;
  std::thread::id main_thread_;
  TDoorbell wake_;
  int timer_fd_ = -1;
  std::mutex mutex_;
  std::deque<HandOver*> hand_overs_;
  std::vector<TTimer*> timers_;
};

/// The process's application object, or nullptr when there is none.
extern TApplication* Application;
