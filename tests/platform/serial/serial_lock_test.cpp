// The UUCP lock file of a device opened through the serial API: a live
// holder keeps the device busy, a stale lock is removed where the caller may
// and passed over where it may not. Lock folders of the test's own stand in
// for /run/lock, sticky and writable by all as that one is.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/serial/serial.h"
#include "platform/serial/uucp_lock.h"
#include "support/command_output.h"
#include "support/files.h"
#include "support/pty_pair.h"
#include "support/syslog_socket.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kUserA = 61011, kUserB = 61012;

std::string LockLine(long pid) {
  char line[16];
  std::snprintf(line, sizeof(line), "%10ld\n", pid);
  return line;
}

// The id of a process that has ended and been reaped.
long DeadProcessId() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

std::string UserWords(uid_t user) {
  const std::string id = std::to_string(user);
  return "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups ";
}

class SerialLock : public ::testing::Test {
 protected:
  void SetUp() override {
    // As /run/lock: anyone may add a name, nobody remove another's.
    fs::permissions(folder_.Path(), fs::perms(01777));
    SetUucpLockFolders({folder_.Path().string()});
  }
  void TearDown() override { SetUucpLockFolders({}); }

  std::string LockFile() const {
    return folder_.File("LCK.." + pty_.Path().substr(pty_.Path().rfind('/') + 1));
  }
  HANDLE Open(std::string& failure) const {
    TDiagnostic diagnostic;
    const HANDLE device = CreateFileA(pty_.Path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr, diagnostic);
    failure = diagnostic.English;
    return device;
  }
  // The open as user B, through the probe: what it printed.
  std::string OpenAsUserB(const support::TSyslogSocket& log) const {
    return CommandOutput("env " + log.Variable() + " " + UserWords(kUserB) +
                         OSTREL_SERIAL_OPEN_PROBE " '" + folder_.Path().string() + "' '" +
                         pty_.Path() + "'");
  }
  // Puts `content` in the lock file as user A would.
  void WriteLockAsUserA(const std::string& content) const {
    support::WriteFile(folder_.File("content"), content);
    const std::string command = UserWords(kUserA) + "sh -c 'cat \"$1\" > \"$2\"' sh '" +
                                folder_.File("content") + "' '" + LockFile() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_EQ(fs::status(LockFile()).type(), fs::file_type::regular);
  }

  support::TempDir folder_;
  TPtyPair pty_;
};

// Whatever holds no live process is stale: the caller's own lock file is
// removed and made again with the caller's id, and removed at close.
TEST_F(SerialLock, ALiveHolderIsBusyAStaleLockIsMadeAgain) {
  const fs::path target = folder_.File("target");
  const struct {
    std::string what, content;
    bool link, busy;
  } cases[] = {
      {"a live process", LockLine(getppid()), false, true},
      {"a process that is gone", LockLine(DeadProcessId()), false, false},
      {"junk", "not a process\n", false, false},
      {"digits and junk", "  123abc\n", false, false},
      {"nothing", "", false, false},
      {"a link to a file of a live process", LockLine(getppid()), true, false},
  };
  for (const auto& c : cases) {
    if (c.link) {
      support::WriteFile(target, c.content);
      fs::create_symlink(target, LockFile());
    } else {
      support::WriteFile(LockFile(), c.content);
    }
    std::string failure;
    const HANDLE device = Open(failure);
    if (c.busy) {
      EXPECT_EQ(device, INVALID_HANDLE_VALUE) << c.what;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBUSY)) << c.what;
      EXPECT_NE(failure.find("held by process " + std::to_string(getppid())), std::string::npos)
          << c.what << ": " << failure;
      EXPECT_EQ(support::ReadFileBytes(LockFile()), c.content) << c.what;
    } else {
      EXPECT_NE(device, INVALID_HANDLE_VALUE) << c.what << ": " << failure;
      EXPECT_FALSE(fs::is_symlink(LockFile())) << c.what;
      EXPECT_EQ(support::ReadFileBytes(LockFile()), LockLine(getpid())) << c.what;
      CloseHandle(device);
      EXPECT_FALSE(fs::exists(fs::symlink_status(LockFile()))) << c.what << ": removed at close";
    }
    if (c.link) {
      EXPECT_EQ(support::ReadFileBytes(target), c.content) << c.what << ": left alone";
    }
    fs::remove(LockFile());
  }
}

// A stale lock of user A in the sticky folder: user B may not remove it, and
// opens the device all the same, saying so in the system log; root removes it.
// A live holder of any user keeps the device busy.
TEST_F(SerialLock, AnotherUsersStaleLockIsPassedOverWhereItMayNotBeRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be two other users";
  ASSERT_EQ(chown(pty_.Path().c_str(), kUserB, kUserB), 0);
  const long gone = DeadProcessId();
  const struct {
    std::string what, content, noted;
    bool opened;
  } cases[] = {
      {"a process that is gone", LockLine(gone),
       "names process " + std::to_string(gone) + ", which is gone", true},
      {"junk", "junk\n", "holds no process id", true},
      {"a live process of root", LockLine(1), "", false},
  };
  for (const auto& c : cases) {
    WriteLockAsUserA(c.content);
    const support::TSyslogSocket log;
    const std::string printed = OpenAsUserB(log);
    if (c.opened) {
      // The lock file stays A's while B has the device.
      EXPECT_EQ(printed, "opened\n" + c.content) << c.what;
      const auto lines = log.Lines(0);
      ASSERT_EQ(lines.size(), 1u) << c.what;
      const auto line = support::ParseSyslogLine(lines[0]);
      ASSERT_TRUE(line) << lines[0];
      EXPECT_EQ(line->priority, LOG_USER | LOG_WARNING);
      EXPECT_EQ(line->text, "the lock file " + LockFile() + " " + c.noted +
                                ", and may not be removed (Operation not permitted (EPERM)): "
                                "passed over; the device is open exclusively all the same")
          << c.what;
    } else {
      EXPECT_EQ(printed.find("failed: " + pty_.Path() + ": "), 0u) << printed;
      EXPECT_NE(printed.find("held by process 1"), std::string::npos) << printed;
      EXPECT_TRUE(log.Lines(0).empty()) << c.what;
    }
    EXPECT_EQ(support::ReadFileBytes(LockFile()), c.content) << c.what;
    EXPECT_EQ(fs::status(LockFile()).permissions() & fs::perms::owner_write,
              fs::perms::owner_write);
    struct stat status {};
    ASSERT_EQ(stat(LockFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kUserA) << c.what;
    fs::remove(LockFile());
  }

  // Root may remove it, and does.
  WriteLockAsUserA(LockLine(gone));
  std::string failure;
  const HANDLE device = Open(failure);
  ASSERT_NE(device, INVALID_HANDLE_VALUE) << failure;
  EXPECT_EQ(support::ReadFileBytes(LockFile()), LockLine(getpid()));
  CloseHandle(device);
  EXPECT_FALSE(fs::exists(LockFile()));
}

}  // namespace
