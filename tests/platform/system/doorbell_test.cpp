/*
 * Checks a bell that one thread rings to wake another polling its descriptor. Rings add up until a
 * single drain clears them, and the descriptor's flags and lifetime are checked too.
 */
#include "platform/system/doorbell.h"

#include <fcntl.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Polls without reading, so asking does not use up a ring.
bool Readable(const TDoorbell& doorbell, int timeout_ms) {
  pollfd fd{doorbell.Descriptor(), POLLIN, 0};
  return poll(&fd, 1, timeout_ms) == 1 && (fd.revents & POLLIN);
}

TEST(Doorbell, RingsStayUntilOneDrainEmptiesThemAll) {
  TDoorbell doorbell;
  EXPECT_FALSE(Readable(doorbell, 0));
  doorbell.Drain();  // an empty counter: returns at once
  for (int i = 0; i < 3; ++i) doorbell.Ring();
  EXPECT_TRUE(Readable(doorbell, 0));
  EXPECT_TRUE(Readable(doorbell, 0));  // looking does not empty it
  doorbell.Drain();
  EXPECT_FALSE(Readable(doorbell, 0));
}

TEST(Doorbell, ARingFromAnotherThreadEndsAWait) {
  TDoorbell doorbell;
  std::thread ringer([&] { doorbell.Ring(); });
  // The ring may come before or during the poll; both must end it, long before the limit.
  EXPECT_TRUE(Readable(doorbell, 60'000));
  ringer.join();
}

TEST(Doorbell, DescriptorIsNonBlockingAndNotInherited) {
  TDoorbell doorbell;
  EXPECT_TRUE(fcntl(doorbell.Descriptor(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(doorbell.Descriptor(), F_GETFD) & FD_CLOEXEC);
}

TEST(Doorbell, DescriptorIsClosedWithTheDoorbell) {
  int descriptor = -1;
  {
    TDoorbell doorbell;
    descriptor = doorbell.Descriptor();
  }
  // fcntl fails on a descriptor that is no longer open.
  EXPECT_EQ(fcntl(descriptor, F_GETFD), -1);
}

}  // namespace
