// Leases beside the registry store, as calls reserve the tokens they send.
#include "platform/registry/registry_lease.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "support/files.h"
#include "support/lock_holder.h"

namespace {

namespace fs = std::filesystem;

// A lease taken, and the leases looked at, each under a transaction of its
// own, as a call takes them.
std::unique_ptr<TRegistryLease> Lease(const std::string& text) {
  TRegIniFile registry("");
  TRegIniFile::TTransaction transaction(registry);
  return TakeRegistryLease(transaction, text);
}

std::multiset<std::string> Leased() {
  TRegIniFile registry("");
  TRegIniFile::TTransaction transaction(registry);
  return LeasedRegistryTexts(transaction);
}

// Each test has its own configuration folder.
class RegistryLeaseTest : public testing::Test {
 protected:
  void SetUp() override { setenv("XDG_CONFIG_HOME", config_.Path().c_str(), 1); }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

  static void StoreTokens() {
    TRegIniFile("").WriteString("Software\\NORVALE\\NvlSms", "Jetons", "T1");
  }
  fs::path Folder() const { return config_.Path() / "ostrel"; }
  std::vector<std::string> FolderEntries() const { return support::SortedNames(Folder()); }

  support::TempDir config_;
};

// Leases, as calls reserve the tokens they send: any text, a file name of its
// own, seen by every look-up (of this program too) while it lives.
TEST_F(RegistryLeaseTest, ALeaseHoldsAnyTextUntilItEnds) {
  StoreTokens();
  const std::string texts[] = {"T1", "", "../x/y", std::string("\0\r\n\"\\*", 6),
                               std::string(300, 'x'), "\xE9\xFF"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const mode_t old_umask = umask(0777);  // the look-ups still read it
    std::unique_ptr<TRegistryLease> first = Lease(text);
    umask(old_umask);
    std::unique_ptr<TRegistryLease> second = Lease(text);
    EXPECT_EQ(first->Text(), text);
    EXPECT_EQ(Leased(), (std::multiset<std::string>{text, text}));
    first.reset();
    EXPECT_EQ(Leased(), (std::multiset<std::string>{text}));
    second.reset();
    EXPECT_TRUE(Leased().empty());
    EXPECT_EQ((std::vector<std::string>{"registry.reg", "registry.reg.lock"}), FolderEntries());
  }
}

TEST_F(RegistryLeaseTest, TheLeaseOfAKilledProgramIsFreeAndItsFileGoes) {
  StoreTokens();
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      std::unique_ptr<TRegistryLease> lease = Lease("T1");
      if (write(ends[1], "!", 1) != 1) _exit(1);
      for (;;) pause();
    } catch (...) {
      _exit(1);
    }
  }
  close(ends[1]);
  char taken = 0;
  ASSERT_EQ(read(ends[0], &taken, 1), 1);
  close(ends[0]);
  EXPECT_EQ(Leased(), (std::multiset<std::string>{"T1"}));
  EXPECT_EQ(FolderEntries().size(), 3u);
  kill(pid, SIGKILL);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(FolderEntries().size(), 3u);  // until a look-up finds it held by nobody
  EXPECT_TRUE(Leased().empty());
  EXPECT_EQ((std::vector<std::string>{"registry.reg", "registry.reg.lock"}), FolderEntries());
}

// An earlier version of the program, running beside this one, kept the bare
// text in its lease files: its lease still counts while it is held.
TEST_F(RegistryLeaseTest, ALeaseInTheEarlierFormCountsWhileHeld) {
  StoreTokens();
  const fs::path lease = Folder() / "registry.reg.lease.earlier";
  support::WriteFile(lease, "T1");
  {
    support::TLockHolder holder(lease.string());
    ASSERT_TRUE(holder.Held());
    EXPECT_EQ(Leased(), (std::multiset<std::string>{"T1"}));
  }
  EXPECT_TRUE(Leased().empty());
  EXPECT_FALSE(fs::exists(lease));
}

}  // namespace
