#include "platform/classlib/application.h"

#include <signal.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <system_error>

#include "platform/classlib/controls.h"
#include "platform/classlib/sysutils.h"
#include "platform/classlib/timer.h"
#include "platform/system/ticks.h"

TApplication* Application = nullptr;

namespace {

// Written by the signal handler, read by the main thread.
volatile sig_atomic_t close_requested = 0;
std::atomic<const TDoorbell*> signal_doorbell = nullptr;
static_assert(std::atomic<const TDoorbell*>::is_always_lock_free);

void OnCloseSignal(int) {
  close_requested = 1;
  if (const TDoorbell* doorbell = signal_doorbell) doorbell->Ring();
}

// The descriptor that wakes the message loop when a timer is due; without it
// the loop would sleep through every timer.
int NewTimerFd() {
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  return fd;
}

}  // namespace

struct TApplication::HandOver {
  const std::function<void()>* method = nullptr;
  std::exception_ptr error;
  bool done = false;
  std::condition_variable finished;
};

TApplication::TApplication(std::unique_ptr<TFrontEnd> front_end)
    : TComponent(nullptr),
      front_end_(front_end ? std::move(front_end) : std::make_unique<TFrontEnd>()),
      main_thread_(std::this_thread::get_id()),
      timer_fd_(NewTimerFd()) {
  Application = this;
}

TApplication::~TApplication() {
  const TDoorbell* mine = &wake_;
  signal_doorbell.compare_exchange_strong(mine, nullptr);
  close(timer_fd_);
  if (Application == this) Application = nullptr;
}

void TApplication::AddForm(TForm* form) {
  if (!main_form_) main_form_ = form;
}

void TApplication::Run() {
  if (main_form_ && !terminated_) {
    front_end_->Show(*main_form_);
    main_form_->DoShow();
  }
  while (!terminated_) {
    if (ProcessMessages() || terminated_) continue;
    const int delay = NextTimerDelay();
    IdleWait(delay < 0 ? UINT32_MAX : static_cast<uint32_t>(delay));
  }
  front_end_->Close();
}

bool TApplication::ProcessMessages() {
  DrainWakeUps();
  bool handled = front_end_->ProcessEvents();
  if (TakeCloseRequest()) {
    Terminate();
    handled = true;
  }
  handled = CheckSynchronize() || handled;
  handled = RunTimers() || handled;
  return handled;
}

void TApplication::IdleWait(uint32_t milliseconds) {
  TickClock().Idle(milliseconds, [this](uint32_t limit) {
    if (Pending()) return;
    ArmTimer(limit);
    front_end_->Wait(wake_.Descriptor(), timer_fd_);
  });
}

// The deadline is the instant the tick counter reaches its present value plus
// `milliseconds`, on the counter's own clock. A timer descriptor wakes within
// microseconds of it, where a poll time-out may be late by 0.1 % of its length.
void TApplication::ArmTimer(uint32_t milliseconds) {
  itimerspec deadline{};
  if (milliseconds != UINT32_MAX) {
    const uint64_t due = SystemTickCount64() + milliseconds;
    deadline.it_value.tv_sec = static_cast<time_t>(due / 1000u);
    deadline.it_value.tv_nsec = static_cast<long>(due % 1000u) * 1000000L;
  }
  timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &deadline, nullptr);
}

void TApplication::Terminate() { terminated_ = true; }

void TApplication::HandleException(const std::exception& e) {
  if (dynamic_cast<const EAbort*>(&e)) return;
  front_end_->ShowException(e.what());
}

void TApplication::Synchronize(const std::function<void()>& method) {
  if (IsMainThread()) {
    method();
    return;
  }
  HandOver hand_over;
  hand_over.method = &method;
  std::unique_lock lock(mutex_);
  hand_overs_.push_back(&hand_over);
  Wake();
  hand_over.finished.wait(lock, [&] { return hand_over.done; });
  if (hand_over.error) std::rethrow_exception(hand_over.error);
}

bool TApplication::CheckSynchronize() {
  bool handled = false;
  for (;;) {
    HandOver* next = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (hand_overs_.empty()) return handled;
      next = hand_overs_.front();
      hand_overs_.pop_front();
    }
    handled = true;
    try {
      (*next->method)();
    } catch (...) {
      next->error = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    next->done = true;
    next->finished.notify_one();
  }
}

void TApplication::Wake() { wake_.Ring(); }

void TApplication::AddTimer(TTimer* timer) { timers_.push_back(timer); }

void TApplication::RemoveTimer(TTimer* timer) {
  timers_.erase(std::remove(timers_.begin(), timers_.end(), timer), timers_.end());
}

void TApplication::CatchCloseSignals() {
  close_requested = 0;
  signal_doorbell = &wake_;
  struct sigaction action {};
  action.sa_handler = OnCloseSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

bool TApplication::RunTimers() {
  bool fired = false;
  // A handler may free or disable timers, so each is looked up again before it runs.
  const std::vector<TTimer*> timers = timers_;
  for (TTimer* timer : timers) {
    // A close request wins over a timer that is due in the same pass: the
    // program then ends without starting the handler (a handler already
    // running sees the flag through its own waits).
    if (terminated_) break;
    if (std::find(timers_.begin(), timers_.end(), timer) == timers_.end()) continue;
    if (!timer->Due()) continue;
    fired = true;
    try {
      timer->Fire();
    } catch (const std::exception& e) {
      HandleException(e);
      // Without a window nobody could close the program, so it ends here.
      if (!front_end_->HasWindow()) Terminate();
    }
  }
  return fired;
}

bool TApplication::TakeCloseRequest() {
  if (!close_requested) return false;
  close_requested = 0;
  return true;
}

int TApplication::NextTimerDelay() const {
  int delay = -1;
  for (const TTimer* timer : timers_) {
    const int remaining = timer->Remaining();
    if (remaining >= 0 && (delay < 0 || remaining < delay)) delay = remaining;
  }
  return delay;
}

void TApplication::DrainWakeUps() {
  wake_.Drain();
  DrainCounter(timer_fd_);
}

bool TApplication::Pending() {
  if (close_requested) return true;
  std::lock_guard lock(mutex_);
  return !hand_overs_.empty();
}
