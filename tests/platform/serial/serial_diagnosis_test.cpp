// The hints for a serial device that cannot be opened.
#include "platform/serial/serial_diagnosis.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <vector>

#include "support/files.h"
#include "support/lock_holder.h"
#include "support/pty_pair.h"

namespace {

// The three flags in a row are, in order, whether the group may read and write, whether this
// session is in it, and whether the account is. Only the second row has the last two differ: a
// session keeps the groups it had at login, so the advice there is a new login and not usermod.
TEST(SerialDiagnosis, PermissionHintSaysWhatToDo) {
  const struct {
    TGroupFacts facts;
    std::string hint;
  } cases[] = {
      {{"dialout", "crw-rw----", true, false, false, "ana"},
       "the device belongs to group dialout (crw-rw----), and the account ana is not in it: "
       "sudo usermod -aG dialout ana, then log in again"},
      {{"dialout", "crw-rw----", true, false, true, "ana"},
       "the device belongs to group dialout (crw-rw----); the account ana is in that group, but "
       "this session began before it was added: log in again"},
      {{"dialout", "crw-rw----", true, true, true, "ana"},
       "the device belongs to group dialout (crw-rw----), and this session is in that group"},
      {{"root", "crw-------", false, false, false, "ana"},
       "the device belongs to group root (crw-------), which may not read and write it"},
  };
  for (const auto& c : cases) EXPECT_EQ(PermissionHint(c.facts), c.hint);
}

TEST(SerialDiagnosis, FlockHolderFromProcLocks) {
  // In /proc/locks the device numbers are hexadecimal and the inode is decimal, so 00:05:87 is
  // major 0, minor 5, inode 87. The arrow marks process 999 as waiting for lock 2, not holding it.
  const std::string locks =
      "1: POSIX  ADVISORY  WRITE 700 00:05:42 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF\n"
      "2: -> FLOCK  ADVISORY  WRITE 999 00:05:87 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 4321 fd:01:87 0 EOF\n"
      "garbage line\n";
  EXPECT_EQ(FlockHolder(locks, 0, 5, 87), 1234);
  // Both files have inode 87, so the device numbers must match too: fd:01 leads to 4321 and 00:05
  // to 1234.
  EXPECT_EQ(FlockHolder(locks, 0xfd, 1, 87), 4321);
  EXPECT_EQ(FlockHolder(locks, 0, 5, 42), std::nullopt);  // a POSIX lock is not flock's
  EXPECT_EQ(FlockHolder(locks, 0, 5, 88), std::nullopt);
  EXPECT_EQ(FlockHolder("", 0, 5, 87), std::nullopt);
}

// Of the built-in ports, only ttyS0 is expected: its type is 4, while ttyS1 has type 0 and ttyS2
// has no type file. USB adapters need no type entry, and tty1 and null are left out by name.
TEST(SerialDiagnosis, PresentDevicesAreTheAdaptersAndTheUartsThatAnswer) {
  namespace fs = std::filesystem;
  support::TempDir root;
  const fs::path dev = root.Path() / "dev", tty = root.Path() / "tty";
  fs::create_directories(dev / "serial" / "by-id");
  // These are empty plain files, so the expected list can rest only on names and on the type
  // files, not on opening a port.
  for (const char* name : {"ttyS0", "ttyS1", "ttyS2", "ttyUSB0", "ttyACM3", "tty1", "null"}) {
    support::WriteFile(dev / name, "");
  }
  support::WriteFile(dev / "serial" / "by-id" / "usb-Modem_1234-if00", "");
  const struct {
    const char* name;
    const char* type;
  } uarts[] = {{"ttyS0", "4\n"}, {"ttyS1", "0\n"}};  // ttyS2 has no type at all
  for (const auto& uart : uarts) {
    fs::create_directories(tty / uart.name);
    support::WriteFile(tty / uart.name / "type", uart.type);
  }
  const std::string d = dev.string();
  // The vector comparison also fixes the order, which is that of the full paths: "/serial" sorts
  // before "/tty", then A, S and U.
  EXPECT_EQ(PresentSerialDevices(d, tty.string()),
            (std::vector<std::string>{d + "/serial/by-id/usb-Modem_1234-if00", d + "/ttyACM3",
                                      d + "/ttyS0", d + "/ttyUSB0"}));
  // A missing device directory gives an empty list and no exception.
  EXPECT_TRUE(PresentSerialDevices((root.Path() / "none").string(), tty.string()).empty());
}

TEST(SerialDiagnosis, OpenFailureNamesTheDeviceAndTheReason) {
  // The escape byte in the path has to come out as the four printable characters \x1B. rfind with
  // position 0 matches only at the start, so the message must begin with the device.
  const std::string cause = OpenFailureCause("/dev/x\x1b", std::string("/dev/x\x1b"), ENOTTY, "");
  EXPECT_EQ(cause.rfind("/dev/x\\x1B: ", 0), 0u) << cause;
  EXPECT_NE(cause.find("(ENOTTY); it is no serial device"), std::string::npos) << cause;
  // Without a device path, the message must open with the port name itself and with how COM
  // numbers are counted.
  const std::string nothing = OpenFailureCause("COM0", std::nullopt, ENOENT, "");
  EXPECT_EQ(nothing.rfind("the port \"COM0\" names no device: COM1 is /dev/ttyS0", 0), 0u);
  const std::string held = OpenFailureCause("/dev/x", std::string("/dev/x"), EBUSY, "");
  EXPECT_NE(held.find("(EBUSY); another program has it open"), std::string::npos) << held;
}

// Opening a FIFO for reading normally blocks until a writer appears, and this one has no writer. A
// hint that opened its lock file that way would hang here.
TEST(SerialDiagnosis, ABusyHintNeverWaitsForALockFileThatIsAFifo) {
  support::TempDir root;
  const std::string fifo = root.File("LCK..x");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // launch::async puts the call on its own thread. A deferred call would run inside get() on this
  // thread, where no timeout could end it.
  std::future<std::string> cause = std::async(std::launch::async, [&] {
    return OpenFailureCause("/dev/x", std::string("/dev/x"), EBUSY, fifo);
  });
  if (cause.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the hint still waits for a writer of " << fifo;
    // A writer that comes and goes lets the open return, and reads end there.
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
    cause.wait();
  }
  const std::string held = cause.get();
  EXPECT_NE(held.find("(EBUSY); another program has it open"), std::string::npos) << held;
}

TEST(SerialDiagnosis, TheFlockHolderIsFoundBehindManyOtherLocks) {
  // The system lists a processor's locks newest first: on one processor, the
  // device's lock comes after all the locks taken after it.
  cpu_set_t before;
  // The old processor set is kept so that it can be put back once the locks are taken.
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // The processor in use now is surely one the process may run on, so pinning to it can be
  // expected to succeed.
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  TPtyPair pty;
  // The device is locked before all the others, which puts its line behind theirs in the listing.
  support::TLockHolder device(pty.Path());
  ASSERT_TRUE(device.Held());
  support::TempDir root;
  std::vector<std::unique_ptr<support::TLockHolder>> others;
  // At some 50 bytes a line, 200 locks push the device's line well past the first 4 KB, so a
  // search that ends after one short read would miss it. The vector keeps the locks held until the
  // test ends.
  for (int i = 0; i < 200; ++i) {  // some 10 KB of /proc/locks
    others.push_back(std::make_unique<support::TLockHolder>(root.File(std::to_string(i))));
  }
  sched_setaffinity(0, sizeof(before), &before);
  // The locks are taken by this very process, so the holder named must be getpid().
  const std::string held = OpenFailureCause(pty.Path(), pty.Path(), EBUSY, "");
  EXPECT_NE(held.find("(EBUSY); held by process " + std::to_string(getpid())), std::string::npos)
      << held;
}

}  // namespace
