#pragma once
// Time the machine stood still while a test ran: a paused virtual machine, a
// host busy with others. A thread of the test program wakes every 100 ms and
// notes each wake-up that came far too late; every process, the program under
// test too, stood still then.
//
// Upper bounds on time leave the stalls out (a program cannot end "soon"
// while it is not run); lower bounds keep them, because the programs' own
// clocks run on through a stall. A test that fails with a stall in its span
// says so, and names itself in `Testing/Temporary/StalledTests.log` of the
// build, which the test script reads to run such a test once more.

#include <chrono>
#include <functional>
#include <thread>

namespace support {

using StallClock = std::chrono::steady_clock;

/// The watching thread; test programs start it before their first test
/// (machine_stalls_reporter.cpp). Unwatched, no stall is ever seen.
void StartWatchingForStalls();
void StopWatchingForStalls();

/// The part of [from, to] during which the machine stood still.
std::chrono::milliseconds StalledBetween(StallClock::time_point from, StallClock::time_point to);

/// `to - from` without the stalls in it: the time the machine ran.
std::chrono::milliseconds RunningBetween(StallClock::time_point from, StallClock::time_point to);

/// Asks `done` every `step` until it holds (true) or `timeout_ms` of running
/// time have passed (false): the time the machine stood still is not counted.
inline bool WaitUntil(const std::function<bool()>& done, int timeout_ms,
                      std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto start = StallClock::now();
  while (!done()) {
    if (RunningBetween(start, StallClock::now()).count() > timeout_ms) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace support
