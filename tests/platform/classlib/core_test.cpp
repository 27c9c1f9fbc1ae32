/*
 * Exercises the class library's events, component ownership, command line and application loop.
 * The loop tests make a TApplication on the test's own thread, give it work through Synchronize,
 * Wake, a timer, a signal or a window, and then turn the loop by hand or with Run. Small receiver
 * structs record which handlers were called. The Application pointer, the tick clock, the signal
 * handlers and the descriptor limit belong to the whole process, so a test that changes one has to
 * put it back before the next test runs.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <system_error>
#include <thread>

#include "platform/classlib/application.h"
#include "platform/classlib/classes.h"
#include "platform/classlib/commandline.h"
#include "platform/classlib/sysutils.h"
#include "platform/classlib/timer.h"
#include "platform/system/diagnostics.h"
#include "platform/system/ticks.h"
#include "support/machine_stalls.h"
#include "support/manual_clock.h"

namespace {

// The two methods add different amounts, so the total tells which of them ran: 1 for First, 10 for
// Second, 11 for both.
struct Listener {
  int calls = 0;
  void First(TObject*) { ++calls; }
  void Second(TObject*) { calls += 10; }
};

TEST(Events, CompareByObjectAndMethod) {
  Listener a, b;
  const TNotifyEvent a_first(&a, &Listener::First);
  EXPECT_EQ(a_first, TNotifyEvent(&a, &Listener::First));
  EXPECT_FALSE(a_first == TNotifyEvent(&a, &Listener::Second));
  EXPECT_FALSE(a_first == TNotifyEvent(&b, &Listener::First));
  EXPECT_FALSE(a_first == TNotifyEvent());
  EXPECT_EQ(TNotifyEvent(), TNotifyEvent());
  a_first(nullptr);
  TNotifyEvent()(nullptr);  // an unassigned event is skipped
  EXPECT_EQ(a.calls, 1);
}

// Writes its id down when it is destroyed. The list is held by reference and must outlive the
// components.
struct Tracked : TComponent {
  Tracked(TComponent* owner, std::vector<int>& freed, int id)
      : TComponent(owner), freed_(freed), id_(id) {}
  ~Tracked() override { freed_.push_back(id_); }
  std::vector<int>& freed_;
  int id_;
};

TEST(Components, OwnerFreesOwnedLastFirstAndForgetsFreedOnes) {
  std::vector<int> freed;
  auto* owner = new TComponent(nullptr);
  new Tracked(owner, freed, 1);
  auto* second = new Tracked(owner, freed, 2);
  auto* grandchild_owner = new Tracked(owner, freed, 3);
  new Tracked(grandchild_owner, freed, 4);
  // Takes 2 off the owner's list, or the owner would free it a second time. That leaves 1 and 3, a
  // count of 2, since 4 belongs to 3. Deleting the owner then frees 3, with its 4, before 1.
  delete second;
  EXPECT_EQ(owner->ComponentCount(), 2);
  delete owner;
  // A component's own destructor runs before its base frees what it owns.
  EXPECT_EQ(freed, (std::vector<int>{2, 3, 4, 1}));
}

TEST(CommandLine, ConvertsAndSkipsEmptyArguments) {
  // Five arguments follow the program name and the empty one is dropped, so ParamCount is 4 and
  // later ones move down: argv[3] is ParamStr(2). Its two UTF-8 bytes become the single byte E0,
  // while the lone E9, not valid UTF-8, stays as it is. A blank is not empty and is kept.
  const char* argv[] = {"ostrel", "0612345678", "", "\xC3\xA0", "caf\xE9", " "};
  TCauseLog causes;
  SetCommandLine(6, argv, causes);
  EXPECT_TRUE(causes.Noted().empty());
  EXPECT_EQ(ParamCount(), 4);
  EXPECT_EQ(ParamStr(0).front(), '/');
  EXPECT_EQ(ParamStr(1), "0612345678");
  EXPECT_EQ(ParamStr(2), "\xE0");
  EXPECT_EQ(ParamStr(3), "caf\xE9");
  EXPECT_EQ(ParamStr(4), " ");
  EXPECT_EQ(ParamStr(5), "");
}

TEST(CommandLine, ChangeFileExt) {
  EXPECT_EQ(ChangeFileExt("/opt/ostrel/ostrel", ".ini"), "/opt/ostrel/ostrel.ini");
  EXPECT_EQ(ChangeFileExt("/opt/ostrel/ostrel.exe", ".trace.txt"), "/opt/ostrel/ostrel.trace.txt");
  // The dot in "v1.2" lies before the last slash, so it starts no extension and ".txt" is
  // appended.
  EXPECT_EQ(ChangeFileExt("/opt/v1.2/ostrel", ".txt"), "/opt/v1.2/ostrel.txt");
}

TEST(Application, HandOverFromAnotherThreadRunsOnTheMainThread) {
  TApplication application;
  std::thread::id ran_on;
  // Atomic because the worker writes it while the main thread polls it.
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    application.Synchronize([&] { ran_on = std::this_thread::get_id(); });
    returned = true;
  });
  // The worker stays blocked until the main thread handles its messages.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  while (!returned) {
    // Waits only when a pass found nothing to do, and for 10 ms at most, so that `returned` is
    // looked at again soon after the worker sets it.
    if (!application.ProcessMessages()) application.IdleWait(10);
  }
  worker.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Application, HandOverPassesExceptionsBackToTheCaller) {
  TApplication application;
  bool caught = false;
  std::thread worker([&] {
    try {
      // Thrown on the main thread inside CheckSynchronize, yet it must surface in the worker's
      // Synchronize call and leave the main loop undisturbed. The join makes `caught` readable
      // without an atomic.
      application.Synchronize([] { throw Exception("boom"); });
    } catch (const Exception& e) {
      caught = e.Message() == "boom";
    }
  });
  while (!application.CheckSynchronize()) application.IdleWait(1000);
  worker.join();
  EXPECT_TRUE(caught);
}

TEST(Application, IdleWaitBlocksUntilWokenOrTimedOut) {
  TApplication application;
  // The wait's deadline is on the tick counter, read after this one.
  const uint64_t begun = SystemTickCount64();
  application.IdleWait(200);
  EXPECT_GE(SystemTickCount64() - begun, 200u);

  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    application.Wake();
  });
  const auto start = std::chrono::steady_clock::now();
  application.IdleWait(60000);
  // Half the 60 seconds asked for: only the wake can have ended the wait this early.
  EXPECT_LT(support::RunningBetween(start, std::chrono::steady_clock::now()), std::chrono::seconds(30));
  waker.join();
}

// Without its timer descriptor the message loop could never wake for a
// timer: the application is not made. With the descriptors limited to the
// lowest free one, the wake-up takes it and the timer finds none.
TEST(Application, RaisesWhenItCannotMakeItsTimerDescriptor) {
  // The undefined-behaviour sanitizer checks an object's type the first time
  // with a pipe of its own: one application made first spares it that later,
  // and the exception is looked at once the descriptors are free again.
  { TApplication checked_once; }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free number, and closing it frees it again. The limit is one above the
  // highest number allowed: if 5 is free, a limit of 6 leaves just 5 to take, and the next request
  // fails with EMFILE.
  const int lowest_free = dup(STDIN_FILENO);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit one_left = saved;
  one_left.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &one_left), 0);
  std::exception_ptr raised;
  try {
    TApplication application;
  } catch (...) {
    raised = std::current_exception();
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  // A constructor that throws must not leave the global pointer on the dead object.
  EXPECT_EQ(Application, nullptr);
  ASSERT_TRUE(raised);
  try {
    std::rethrow_exception(raised);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EMFILE);
  }
}

struct Counting {
  int* fired;
  void OnTimer(TObject*) { ++*fired; }
};

struct Ticking {
  TApplication* application;
  int ticks = 0;
  void OnTimer(TObject* sender) {
    // The third tick stops the timer and the loop; without Terminate, Run would not return.
    if (++ticks == 3) {
      static_cast<TTimer*>(sender)->SetEnabled(false);
      application->Terminate();
    }
  }
};

TEST(Application, TimerFiresFromTheLoopUntilTerminated) {
  TApplication application;
  Ticking ticking{&application};
  auto* timer = new TTimer(&application);
  timer->SetInterval(20);
  timer->SetOnTimer(TNotifyEvent(&ticking, &Ticking::OnTimer));
  application.Run();
  EXPECT_EQ(ticking.ticks, 3);
  EXPECT_TRUE(application.Terminated());
}

// A window whose close box has just been clicked: its events ask the
// application to terminate.
struct ClosedWindow : TFrontEnd {
  bool ProcessEvents() override {
    Application->Terminate();
    return true;
  }
};

// Signal handlers outlast the application that set them, so they go back to the default after each
// case.
void RestoreCloseSignals() {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
}

TEST(Application, ACloseRequestWinsOverATimerDueInTheSamePass) {
  const struct {
    const char* source;
    bool from_window;
    int signal;
  } cases[] = {{"close box", true, 0}, {"SIGTERM", false, SIGTERM}, {"SIGHUP", false, SIGHUP}};
  for (const auto& c : cases) {
    support::TManualClock clock;
    SetTickClock(&clock);
    {
      TApplication application(c.from_window ? std::make_unique<ClosedWindow>() : nullptr);
      int fired = 0;
      Counting counting{&fired};
      auto* timer = new TTimer(&application);
      timer->SetOnTimer(TNotifyEvent(&counting, &Counting::OnTimer));
      if (!c.from_window) {
        application.CatchCloseSignals();
        std::raise(c.signal);
      }
      // Moves the manual clock on by exactly one interval, so the timer is due in the very pass
      // that sees the close request. A count of 0 then shows the request was handled first.
      clock.now = timer->Interval();
      EXPECT_TRUE(application.ProcessMessages()) << c.source;
      EXPECT_TRUE(application.Terminated()) << c.source;
      EXPECT_EQ(fired, 0) << c.source;
    }
    RestoreCloseSignals();
    // Done after the inner block, so the application and its timer are gone before their clock is.
    SetTickClock(nullptr);
  }
}

struct Failing {
  void OnTimer(TObject*) { throw Exception("lost"); }
};

TEST(Application, AnExceptionFromTheTimerEndsTheProgramWithoutAWindow) {
  TApplication application;
  Failing failing;
  auto* timer = new TTimer(&application);
  timer->SetInterval(10);
  timer->SetOnTimer(TNotifyEvent(&failing, &Failing::OnTimer));
  testing::internal::CaptureStderr();
  // Nothing calls Terminate here: Run returns only because the handler's exception ends the
  // program.
  application.Run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "lost\n");
}

TEST(Application, SilentAbortShowsNothing) {
  TApplication application;
  testing::internal::CaptureStderr();
  application.HandleException(EAbort());
  // An ordinary exception after the silent one proves that the capture works and that only EAbort
  // is kept quiet.
  application.HandleException(Exception("shown"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown\n");
}

}  // namespace
