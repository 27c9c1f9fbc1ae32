// Watches for stalls while the tests run, and tells of a failed test that
// had one in its span (tests/support/machine_stalls.h).
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "support/machine_stalls.h"

namespace support {
namespace {

using namespace std::chrono_literals;

class StallReporter : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override { StartWatchingForStalls(); }
  void OnTestProgramEnd(const testing::UnitTest&) override { StopWatchingForStalls(); }
  void OnTestStart(const testing::TestInfo&) override { started_ = StallClock::now(); }
  void OnTestEnd(const testing::TestInfo& test) override {
    if (!test.result()->Failed()) return;
    const auto stalled = StalledBetween(started_, StallClock::now());
    if (stalled == 0ms) return;
    std::cout << "The machine stood still for " << stalled.count() << " ms during this test.\n";
    const std::string name = std::string(test.test_suite_name()) + "." + test.name() + "\n";
    const int fd = ::open(OSTREL_BINARY_DIR "/Testing/Temporary/StalledTests.log",
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;  // the test failed either way; the note above says why it may have
    [[maybe_unused]] const auto written = ::write(fd, name.data(), name.size());
    ::close(fd);
  }

  StallClock::time_point started_;
};

const bool kReporterAdded = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new StallReporter);
  return true;
}();

}  // namespace
}  // namespace support
