// The stall watch that the suite's upper bounds on time rely on: this test
// program stopped by a signal for a while is a machine standing still.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/machine_stalls.h"

namespace {

using namespace std::chrono_literals;
using Clock = support::StallClock;

TEST(MachineStalls, AProgramStoppedForASecondAndAHalfSeesThatStallAndNoOther) {
  const auto before = Clock::now();
  std::this_thread::sleep_for(1s);
  const auto start = Clock::now();
  const pid_t parent = getpid();
  const pid_t stopper = fork();
  if (stopper == 0) {
    // Only what is safe after a fork: stop every thread of the test, wait, go on.
    kill(parent, SIGSTOP);
    const timespec pause{1, 500000000};
    nanosleep(&pause, nullptr);
    kill(parent, SIGCONT);
    _exit(0);
  }
  ASSERT_GT(stopper, 0);
  int status = 0;
  ASSERT_EQ(waitpid(stopper, &status, 0), stopper);
  // The watch notes the stall at its first wake-up after it, whenever the
  // machine lets it run.
  const auto resumed = Clock::now();
  while (support::StalledBetween(start, Clock::now()) == 0ms && Clock::now() - resumed < 60s) {
    std::this_thread::sleep_for(50ms);
  }
  const auto end = Clock::now();

  EXPECT_GE(support::StalledBetween(start, end), 1000ms);
  EXPECT_LE(support::StalledBetween(start, end), end - start);
  EXPECT_LT(support::RunningBetween(start, end), 1000ms);
  EXPECT_EQ(support::StalledBetween(before, start - 100ms), 0ms);
}

}  // namespace
