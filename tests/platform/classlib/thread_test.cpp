#include "platform/classlib/thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/classlib/application.h"

namespace {

// Parks between rounds as the event thread does; each round may hand a
// method over to the main thread.
class TRoundThread : public TThread {
 public:
  explicit TRoundThread(bool synchronize) : synchronize_(synchronize) {
    Start();
    WaitUntilParked();
  }
  ~TRoundThread() override {
    Terminate();
    WaitFor();
  }
  std::atomic<int> rounds{0};
  std::atomic<int> on_main_thread{0};

 protected:
  void Execute() override {
    RequestPark();
    while (!Terminated()) {
      ParkPoint();
      if (Terminated()) break;
      ++rounds;
      if (synchronize_) {
        Synchronize([this] { on_main_thread += Application->IsMainThread(); });
      }
      std::this_thread::yield();
    }
  }

 private:
  const bool synchronize_;
};

TEST(Thread, ParksItselfUntilResumedAndParksAgainOnRequest) {
  TApplication application;
  TRoundThread thread(false);
  EXPECT_TRUE(thread.Parked());
  const int before = thread.rounds;
  EXPECT_EQ(before, 0);
  thread.Resume();
  while (thread.rounds < 3) std::this_thread::yield();
  thread.RequestPark();
  EXPECT_TRUE(thread.ParkRequested());
  thread.WaitUntilParked();
  const int parked_at = thread.rounds;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(thread.rounds, parked_at) << "a parked thread runs no round";
}

TEST(Thread, WaitForServesHandOversWhileTheThreadEnds) {
  TApplication application;
  TRoundThread thread(true);
  thread.Resume();
  while (thread.rounds < 1) std::this_thread::yield();
  // The thread is now blocked handing a method over; ending it needs the main
  // thread to serve that hand-over while it waits.
  thread.Terminate();
  thread.WaitFor();
  EXPECT_TRUE(thread.Finished());
  EXPECT_GE(thread.on_main_thread, 1);
}

TEST(Thread, TerminateReleasesAParkedThread) {
  TApplication application;
  TRoundThread thread(false);
  thread.Terminate();
  thread.WaitFor();
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(thread.rounds, 0);
}

TEST(Thread, AnExceptionEndsTheBodyAndIsKept) {
  struct TThrowing : TThread {
    void Execute() override { throw std::runtime_error("boom"); }
  } thread;
  thread.Start();
  thread.WaitFor();
  ASSERT_TRUE(thread.FatalException());
}

}  // namespace
