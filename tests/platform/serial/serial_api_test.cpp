// The serial API over a real pseudo-terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/serial/serial.h"
#include "support/files.h"
#include "support/pty_pair.h"

namespace {

HANDLE OpenDevice(const std::string& name) {
  return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string LockFileOf(const TPtyPair& pty) {
  return "/run/lock/LCK.." + pty.Path().substr(pty.Path().rfind('/') + 1);
}

bool LockFolderWritable() { return access("/run/lock", W_OK) == 0; }

struct TTransferRecord {
  OVERLAPPED record{};
  TTransferRecord() { record.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr); }
  ~TTransferRecord() { CloseHandle(record.hEvent); }
};

class SerialApi : public ::testing::Test {
 protected:
  void SetUp() override {
    device = OpenDevice(pty.Path());
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override {
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
  }

  TPtyPair pty;
  HANDLE device = INVALID_HANDLE_VALUE;
};

TEST(SerialOpen, NamesThatAreNoDeviceFailAsMissing) {
  for (const char* name : {"", "COM", "COM0", "LPT1", "COMX", "COM1a", "ttyS0", "\\\\.\\COM1"}) {
    SetLastError(0);
    EXPECT_EQ(OpenDevice(name), INVALID_HANDLE_VALUE) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT)) << name;
  }
  EXPECT_EQ(OpenDevice("/dev/ostrel-no-such-device"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
}

TEST(SerialOpen, ComNamesAreTtyS) {
  // COM1 in any letter case is /dev/ttyS0: each opens or fails as that device does.
  HANDLE direct = OpenDevice("/dev/ttyS0");
  const DWORD direct_error = GetLastError();
  if (direct != INVALID_HANDLE_VALUE) CloseHandle(direct);
  for (const char* name : {"COM1", "com1", "Com1"}) {
    SetLastError(0);
    HANDLE device = OpenDevice(name);
    EXPECT_EQ(device == INVALID_HANDLE_VALUE, direct == INVALID_HANDLE_VALUE) << name;
    if (device == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), direct_error) << name;
    } else {
      CloseHandle(device);
    }
  }
}

TEST(SerialOpen, RefusesWhatIsNotATerminal) {
  char file[] = "/tmp/ostrel-serial-XXXXXX";
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(OpenDevice(file), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOTTY));
  unlink(file);
  EXPECT_EQ(OpenDevice("/tmp"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EISDIR));
}

TEST_F(SerialApi, SecondOpenIsBusyInThisProcessAndInOthers) {
  EXPECT_EQ(OpenDevice(pty.Path()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBUSY));
  // Another program that follows the flock convention sees the device busy.
  const std::string probe = "flock -n " + pty.Path() + " true";
  EXPECT_NE(std::system(probe.c_str()), 0);
  CloseHandle(device);
  device = INVALID_HANDLE_VALUE;
  EXPECT_EQ(std::system(probe.c_str()), 0);
}

TEST(SerialOpen, DeviceHeldByAnotherProcessIsBusy) {
  TPtyPair pty;
  // flock holds the device until its command reads the end of our pipe.
  const std::string command = "flock -o " + pty.Path() + " -c 'read line'";
  FILE* holder = popen(command.c_str(), "w");
  ASSERT_NE(holder, nullptr);
  HANDLE device = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 500; ++attempt) {  // until the holder has its lock
    device = OpenDevice(pty.Path());
    if (device == INVALID_HANDLE_VALUE) break;
    CloseHandle(device);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(device, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBUSY));
  pclose(holder);
  device = OpenDevice(pty.Path());
  EXPECT_NE(device, INVALID_HANDLE_VALUE) << "free again once the holder has gone";
  CloseHandle(device);
}

TEST(SerialOpen, UucpLockOfALiveProcessIsBusyAStaleOneIsTakenOver) {
  if (!LockFolderWritable()) GTEST_SKIP() << "/run/lock is not writable";
  TPtyPair pty;
  const std::string lock_file = LockFileOf(pty);
  std::ofstream(lock_file) << "         1\n";  // init never goes away
  EXPECT_EQ(OpenDevice(pty.Path()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBUSY));

  std::ofstream(lock_file) << "   4194304\n";  // above any pid_max: no such process
  HANDLE device = OpenDevice(pty.Path());
  ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
  std::ifstream held(lock_file);
  int pid = 0;
  held >> pid;
  EXPECT_EQ(pid, getpid());
  CloseHandle(device);
  EXPECT_NE(access(lock_file.c_str(), F_OK), 0) << "lock file removed at close";
}

// Programs that lock /dev/ttyUSB0 must see it locked when it is opened as
// /dev/serial/by-id/..., and two links of one name elsewhere are two devices.
TEST(SerialOpen, TheUucpLockIsNamedAfterTheDeviceALinkLeadsTo) {
  if (!LockFolderWritable()) GTEST_SKIP() << "/run/lock is not writable";
  TPtyPair first, second;
  support::TempDir one, other;
  const std::string links[] = {one.File("modem"), other.File("modem")};
  std::filesystem::create_symlink(first.Path(), links[0]);
  std::filesystem::create_symlink(second.Path(), links[1]);
  // The terminals are this test's own: a lock file of their names is stale.
  for (const TPtyPair* pty : {&first, &second}) unlink(LockFileOf(*pty).c_str());

  HANDLE devices[] = {OpenDevice(links[0]), OpenDevice(links[1])};
  ASSERT_NE(devices[0], INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_NE(devices[1], INVALID_HANDLE_VALUE)
      << "blocked by the other link's lock: " << GetLastError();
  for (const TPtyPair* pty : {&first, &second}) {
    std::ifstream held(LockFileOf(*pty));
    int pid = 0;
    held >> pid;
    EXPECT_EQ(pid, getpid()) << LockFileOf(*pty);
  }
  EXPECT_NE(access("/run/lock/LCK..modem", F_OK), 0);
  for (HANDLE device : devices) {
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
  }
  EXPECT_NE(access(LockFileOf(first).c_str(), F_OK), 0) << "lock file removed at close";
}

// A device path is text like any other: Windows-1252 inside, the same letters
// in UTF-8 on the file system.
TEST(SerialOpen, ADevicePathInWindows1252NamesTheDeviceOfItsLetters) {
  TPtyPair pty;
  support::TempDir folder;
  std::filesystem::create_symlink(pty.Path(), folder.File("mod\xC3\xA9m"));
  HANDLE device = OpenDevice(folder.File("mod\xE9m"));
  ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(device);
}

TEST(SerialOpen, AUucpLockThatIsAFifoHoldsNoProcessAndNeverMakesTheOpenWait) {
  // Anyone may put a FIFO of that name in the lock folder.
  if (!LockFolderWritable()) GTEST_SKIP() << "/run/lock is not writable";
  TPtyPair pty;
  const std::string lock_file = LockFileOf(pty);
  // The pseudo-terminal is this test's own, so a lock file of its name is a
  // stale one (a program killed in another test left it for an earlier
  // terminal of the same number).
  unlink(lock_file.c_str());
  ASSERT_EQ(mkfifo(lock_file.c_str(), 0644), 0) << strerror(errno);
  std::future<HANDLE> opened =
      std::async(std::launch::async, [&] { return OpenDevice(pty.Path()); });
  if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the open still waits for a writer of " << lock_file;
    // A writer that comes and goes lets the open return, and reads end there.
    const int writer = open(lock_file.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
    opened.wait();
  }
  HANDLE device = opened.get();
  ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
  std::ifstream held(lock_file);
  int pid = 0;
  held >> pid;
  EXPECT_EQ(pid, getpid()) << "taken over as a stale lock";
  CloseHandle(device);
  unlink(lock_file.c_str());
}

TEST_F(SerialApi, LineStateReachesTermiosAndUnsupportedValuesChangeNothing) {
  DCB dcb{};
  ASSERT_TRUE(GetCommState(device, &dcb));
  EXPECT_EQ(dcb.DCBlength, 28u);
  EXPECT_TRUE(pty.Settings().c_cflag & HUPCL);
  dcb.BaudRate = 1200;
  ASSERT_TRUE(SetCommState(device, &dcb)) << GetLastError();
  EXPECT_EQ(pty.Speed(), static_cast<speed_t>(B1200));

  DCB refused = dcb;
  refused.BaudRate = 14400;
  EXPECT_FALSE(SetCommState(device, &refused));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
  DCB kept{};
  ASSERT_TRUE(GetCommState(device, &kept));
  EXPECT_EQ(kept.BaudRate, 1200u);
  EXPECT_EQ(pty.Speed(), static_cast<speed_t>(B1200));
}

TEST_F(SerialApi, PseudoTerminalHasNoModemLines) {
  DCB dcb{};
  ASSERT_TRUE(GetCommState(device, &dcb));
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  EXPECT_TRUE(SetCommState(device, &dcb)) << GetLastError();
  DWORD status = 0xFF;
  ASSERT_TRUE(GetCommModemStatus(device, &status));
  EXPECT_EQ(status, 0u);
}

TEST_F(SerialApi, WriteKeepsItsOwnCopyAndCompletesInTheBackground) {
  TTransferRecord write;
  std::string text = "ATZ\r";
  DWORD unused = 0;
  EXPECT_FALSE(WriteFile(device, text.data(), 4, &unused, &write.record));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  text.assign("xxxx");
  DWORD transferred = 0;
  ASSERT_TRUE(GetOverlappedResult(device, &write.record, &transferred, TRUE));
  EXPECT_EQ(transferred, 4u);
  EXPECT_EQ(pty.Receive(4), "ATZ\r");
}

// A transfer that needs no wait (the driver takes all of a write, the bytes of
// a read are already in) has completed when the call returns.
TEST_F(SerialApi, TransfersThatNeedNoWaitHaveCompletedOnReturn) {
  TTransferRecord write;
  DWORD unused = 0;
  EXPECT_FALSE(WriteFile(device, "ATZ\r", 4, &unused, &write.record));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(WaitForSingleObject(write.record.hEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(pty.Receive(4), "ATZ\r");

  pty.Send("OK\r\n");
  COMSTAT status{};
  DWORD errors = 0;
  for (int attempt = 0; attempt < 500 && status.cbInQue < 4; ++attempt) {
    ASSERT_TRUE(ClearCommError(device, &errors, &status));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  COMMTIMEOUTS at_once{MAXDWORD, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(device, &at_once));
  TTransferRecord read;
  char buffer[4] = {};
  EXPECT_FALSE(ReadFile(device, buffer, 4, nullptr, &read.record));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(WaitForSingleObject(read.record.hEvent, 0), WAIT_OBJECT_0);
  DWORD transferred = 0;
  ASSERT_TRUE(GetOverlappedResult(device, &read.record, &transferred, FALSE));
  EXPECT_EQ(std::string(buffer, transferred), "OK\r\n");
}

// A write that the driver cannot take at once goes on in the background, and
// the next write, which could go at once, still comes after it on the line.
TEST_F(SerialApi, WritesKeepTheirOrderBehindOneThatWaits) {
  const std::string bulk(1 << 20, 'x');
  TTransferRecord first, second;
  DWORD unused = 0;
  WriteFile(device, bulk.data(), static_cast<DWORD>(bulk.size()), &unused, &first.record);
  WriteFile(device, "END", 3, &unused, &second.record);
  const std::string received = pty.Receive(bulk.size() + 3, 20000);
  ASSERT_EQ(received.size(), bulk.size() + 3);
  EXPECT_EQ(received.substr(0, bulk.size()), bulk);
  EXPECT_EQ(received.substr(bulk.size()), "END");
  DWORD transferred = 0;
  ASSERT_TRUE(GetOverlappedResult(device, &first.record, &transferred, TRUE));
  EXPECT_EQ(transferred, bulk.size());
  ASSERT_TRUE(GetOverlappedResult(device, &second.record, &transferred, TRUE));
  EXPECT_EQ(transferred, 3u);
}

TEST_F(SerialApi, ReadTimeouts) {
  TTransferRecord read;
  char buffer[16] = {};
  DWORD transferred = 0;
  COMMTIMEOUTS at_once{MAXDWORD, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(device, &at_once));
  ReadFile(device, buffer, sizeof(buffer), nullptr, &read.record);
  ASSERT_TRUE(GetOverlappedResult(device, &read.record, &transferred, TRUE));
  EXPECT_EQ(transferred, 0u) << "nothing waiting: completes at once, empty";

  pty.Send("OK");
  COMMTIMEOUTS total{0, 0, 200, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(device, &total));
  ReadFile(device, buffer, sizeof(buffer), nullptr, &read.record);
  ASSERT_TRUE(GetOverlappedResult(device, &read.record, &transferred, TRUE));
  EXPECT_EQ(std::string(buffer, transferred), "OK") << "cut short by the total limit";

  COMMTIMEOUTS none{0, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(device, &none));
  ReadFile(device, buffer, 3, nullptr, &read.record);
  EXPECT_FALSE(GetOverlappedResult(device, &read.record, &transferred, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  pty.Send("abc");
  ASSERT_TRUE(GetOverlappedResult(device, &read.record, &transferred, TRUE));
  EXPECT_EQ(std::string(buffer, transferred), "abc");
}

TEST_F(SerialApi, PurgeAbortsAPendingRead) {
  TTransferRecord read;
  char buffer[8];
  ReadFile(device, buffer, sizeof(buffer), nullptr, &read.record);
  ASSERT_TRUE(PurgeComm(device, PURGE_RXABORT | PURGE_RXCLEAR));
  EXPECT_EQ(WaitForSingleObject(read.record.hEvent, 0), WAIT_OBJECT_0);
  DWORD transferred = 0;
  EXPECT_FALSE(GetOverlappedResult(device, &read.record, &transferred, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ECANCELED));
}

TEST_F(SerialApi, QueueCountAndFlushedInput) {
  pty.Send("12345");
  COMSTAT status{};
  DWORD errors = 1;
  for (int attempt = 0; attempt < 500 && status.cbInQue < 5; ++attempt) {
    ASSERT_TRUE(ClearCommError(device, &errors, &status));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(status.cbInQue, 5u);
  EXPECT_EQ(errors, 0u);
  ASSERT_TRUE(PurgeComm(device, PURGE_RXCLEAR));
  ASSERT_TRUE(ClearCommError(device, &errors, &status));
  EXPECT_EQ(status.cbInQue, 0u);
}

TEST_F(SerialApi, EventWaitReportsCharactersAndEndsOnANewMask) {
  ASSERT_TRUE(SetCommMask(device, EV_RXCHAR));
  DWORD events = 0;
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty.Send("R");
  });
  ASSERT_TRUE(WaitCommEvent(device, &events, nullptr));
  sender.join();
  EXPECT_EQ(events, EV_RXCHAR);

  // The byte is still waiting: it is not reported again, a new mask ends the wait.
  std::thread changer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetCommMask(device, EV_RXCHAR | EV_CTS);
  });
  events = 0xFFFF;
  ASSERT_TRUE(WaitCommEvent(device, &events, nullptr));
  changer.join();
  EXPECT_EQ(events, 0u);

  ASSERT_TRUE(SetCommMask(device, 0));
  EXPECT_FALSE(WaitCommEvent(device, &events, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
}

TEST_F(SerialApi, EventWaitFailsWhenTheOtherEndGoesAway) {
  ASSERT_TRUE(SetCommMask(device, EV_RXCHAR));
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty.CloseMaster();
  });
  DWORD events = 0;
  EXPECT_FALSE(WaitCommEvent(device, &events, nullptr));
  closer.join();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EIO));
  EXPECT_FALSE(WaitCommEvent(device, &events, nullptr)) << "fails again at once, never blocks";
}

TEST(SerialHandles, ClosedAndMadeUpHandlesFail) {
  DCB dcb{};
  for (HANDLE handle :
       {INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(0x1234)}) {
    EXPECT_FALSE(GetCommState(handle, &dcb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
  }
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(GetCommState(event, &dcb)) << "an event is no device";
  ASSERT_TRUE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
}

TEST(SerialEvents, ManualAndAutomaticReset) {
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_TIMEOUT);
  SetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
  std::thread setter([&] { SetEvent(automatic); });
  EXPECT_EQ(WaitForSingleObject(automatic, INFINITE), WAIT_OBJECT_0);
  setter.join();
  CloseHandle(manual);
  CloseHandle(automatic);
}

TEST(SystemErrors, LastErrorBelongsToTheThreadAndMessagesAreTrimmed) {
  SetLastError(ENOENT);
  std::thread([] { EXPECT_EQ(GetLastError(), 0u); }).join();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
  setenv("LC_ALL", "C", 1);
  for (int code : {ENOENT, EBUSY, EIO, EINVAL, ENOTTY, 9999}) {
    const std::string text = SysErrorMessage(static_cast<DWORD>(code));
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '.');
    EXPECT_NE(text.back(), ' ');
  }
  EXPECT_EQ(SysErrorMessage(ENOENT), "No such file or directory");
}

// The class that the nice value the process started with stands for: the
// tests may run under `nice`.
DWORD StartingClass() {
  const int nice = getpriority(PRIO_PROCESS, 0);
  if (nice >= 15) return IDLE_PRIORITY_CLASS;
  if (nice <= -15) return REALTIME_PRIORITY_CLASS;
  if (nice <= -5) return HIGH_PRIORITY_CLASS;
  return NORMAL_PRIORITY_CLASS;
}

TEST(ProcessPriority, ClassesAreRecordedAndUnknownOnesRefused) {
  const DWORD before = GetPriorityClass(GetCurrentProcess());
  EXPECT_EQ(before, StartingClass()) << "nice " << getpriority(PRIO_PROCESS, 0);
  EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS));
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(HIGH_PRIORITY_CLASS));
  EXPECT_FALSE(SetPriorityClass(GetCurrentProcess(), 0x1234));
  EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), before));
}

}  // namespace
