#include "sms/tokens.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "platform/registry/registry.h"
#include "platform/registry/registry_lease.h"
#include "platform/system/diagnostics.h"
#include "platform/system/ticks.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/manual_clock.h"

namespace {

const char kKeyPath[] = "Software\\NORVALE\\NvlSms";

// The cause that `operation` raised with a failure of the token store;
// nothing when it raised none.
std::optional<std::string> RaisedCause(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const ETokenStoreError& error) {
    return error.Cause().English;
  }
  return std::nullopt;
}

// Each test keeps its tokens in a store of its own.
class TokensTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", folder_.Path().c_str(), 1);
  }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }
  static void Store(const std::string* list) {
    TRegIniFile registry("");
    if (list) {
      registry.WriteString(kKeyPath, "Jetons", *list);
    } else {
      registry.DeleteKey(kKeyPath, "Jetons");
    }
  }
  static std::string Stored() { return TRegIniFile("").ReadString(kKeyPath, "Jetons", "(none)"); }

  support::TempDir folder_;
};

TEST_F(TokensTest, OperationsOnStoredLists) {
  const std::string one = "T1", two = "T1/T2", leading = "/T2", empty = "";
  const struct {
    const std::string* stored;
    std::string identifier;
    std::string server_answer;
    std::string after_append;
    std::string after_consume;
  } cases[] = {
      {nullptr, "SMS2", "suite?", "(none)", "(none)"},
      {nullptr, "SMS2", "<T9>suite?", "T9", "(none)"},
      {&empty, "SMS2", "<>suite?", "", ""},
      {&one, "<T1>", "suite?", "T1", "(none)"},
      {&one, "<T1>", "<>suite?", "T1/", ""},
      {&one, "<T1>", "x<T2>y<T3>suite?", "T1/T2", "T2"},
      {&one, "<T1>", "> then <T2>", "T1", "(none)"},
      {&one, "<T1>", "<T2 without end", "T1", "(none)"},
      {&two, "<T1>", "suite?", "T1/T2", "T2"},
      {&leading, "<>", "suite?", "/T2", "T2"},
  };
  for (const auto& c : cases) {
    Store(c.stored);
    EXPECT_EQ(IdentifierFromTokens(), c.identifier) << c.server_answer;
    AppendToken(c.server_answer);
    EXPECT_EQ(Stored(), c.after_append) << c.server_answer;
    ConsumeFirstToken();
    EXPECT_EQ(Stored(), c.after_consume) << c.server_answer;
  }
}

// Each failure of the store raises with a cause that holds the store's path
// and the reason; a token, being money, never appears in a cause.
TEST_F(TokensTest, AStoreThatCannotBeReadRaisesAndNotesWhyWithoutTheTokens) {
  const auto store = folder_.Path() / "ostrel" / "registry.reg";
  std::filesystem::create_directories(store.parent_path());
  const std::string key = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\NORVALE\\NvlSms]\r\n";
  const struct {
    std::string content;
    std::string reason;
  } cases[] = {
      {key + "\"Jetons\"=dword:0000002a\r\n", "does not hold text"},
      {key + "\"Jetons\"=\"SECRET1/SECRET2\"\r\n\"Jetons\"=\"SECRET3\"\r\n", "well-formed"},
      {"SECRET1/SECRET2", "well-formed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    support::WriteFile(store, c.content);
    const std::optional<std::string> causes[] = {
        RaisedCause([] { IdentifierFromTokens(); }),
        RaisedCause([] { AppendToken("<SECRET4>suite?"); }),
        RaisedCause(ConsumeFirstToken),
    };
    for (const std::optional<std::string>& raised : causes) {
      ASSERT_TRUE(raised);
      const std::string& cause = *raised;
      EXPECT_EQ(cause.rfind("Token store: ", 0), 0u) << cause;
      EXPECT_NE(cause.find(store.string()), std::string::npos) << cause;
      EXPECT_NE(cause.find(c.reason), std::string::npos) << cause;
      EXPECT_EQ(cause.find("SECRET"), std::string::npos) << cause;
    }
    EXPECT_EQ(support::ReadFileBytes(store), c.content);
  }
}

// Another call, in a process of its own: it chooses its identifier, tells
// it, and keeps its reservation until it is killed, as a call can be; when
// `delivered`, the server has taken its message before it is killed.
class TOtherCall {
 public:
  explicit TOtherCall(bool delivered = false) {
    int ends[2];
    if (pipe(ends) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ends[0]);
      std::string identifier;
      try {
        identifier = IdentifierFromTokens();
        if (delivered) NoteTokenSpent();
      } catch (...) {
        identifier = "(failed)";
      }
      if (write(ends[1], identifier.data(), identifier.size()) < 0) _exit(1);
      close(ends[1]);
      for (;;) pause();
    }
    close(ends[1]);
    char buffer[256];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) {
      identifier_.append(buffer, static_cast<size_t>(got));
    }
    close(ends[0]);
  }
  ~TOtherCall() { Kill(); }
  TOtherCall(const TOtherCall&) = delete;
  TOtherCall& operator=(const TOtherCall&) = delete;

  const std::string& Identifier() const { return identifier_; }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string identifier_;
};

std::multiset<std::string> Reserved() {
  TRegIniFile registry("");
  TRegIniFile::TTransaction transaction(registry);
  return LeasedRegistryTexts(transaction);
}

TEST_F(TokensTest, ACallSkipsTheTokenOfARunningCallAndAKilledCallHoldsNone) {
  const std::string list = "T1/T2/T3";
  Store(&list);
  TOtherCall other;
  EXPECT_EQ(other.Identifier(), "<T1>");
  EXPECT_EQ(IdentifierFromTokens(), "<T2>");
  EXPECT_EQ(Reserved(), (std::multiset<std::string>{"T1", "T2"}));

  other.Kill();
  EXPECT_EQ(IdentifierFromTokens(), "<T1>");  // a new call gives back what it held first
  EXPECT_EQ(Reserved(), (std::multiset<std::string>{"T1"}));
  ReleaseReservedToken();
  EXPECT_TRUE(Reserved().empty());
  // Neither reservation left a file behind, and the list is as it was.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(folder_.Path() / "ostrel")) {
    ++files;
  }
  EXPECT_EQ(files, 2u);  // the store and its lock
  EXPECT_EQ(Stored(), list);
}

// A token held by a program that hangs is waited for no longer than a call
// can last; then the call stops, and never pays the premium rate meanwhile.
TEST_F(TokensTest, TheWaitForAHeldTokenEndsWhenNoCallCouldStillHoldIt) {
  const std::string list = "T1";
  Store(&list);
  TOtherCall other;
  ASSERT_EQ(other.Identifier(), "<T1>");
  support::TManualClock clock;
  SetTickClock(&clock);
  const std::optional<std::string> cause = RaisedCause([] { IdentifierFromTokens(); });
  SetTickClock(nullptr);
  EXPECT_GE(clock.now, 180000u);
  EXPECT_LT(clock.now, 181000u);
  ASSERT_TRUE(cause);
  EXPECT_NE(cause->find("none ended within 180 s"), std::string::npos) << *cause;
  EXPECT_EQ(Stored(), list);
}

// A call killed after the server took its message leaves the spent token
// noted: the next call uses it up, just once, before it chooses.
TEST_F(TokensTest, ATokenSpentByAKilledCallIsUsedUpOnceByTheNext) {
  const struct {
    std::string stored;
    std::string identifier;
    std::string after;
  } cases[] = {
      {"T1/T2", "<T2>", "T2"},
      {"T1/T1", "<T1>", "T1"},  // the other copy is still to be spent
      {"T1", "SMS2", "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Store(&c.stored);
    {
      TOtherCall other(true);
      EXPECT_EQ(other.Identifier(), "<T1>");
    }
    EXPECT_EQ(IdentifierFromTokens(), c.identifier);
    EXPECT_EQ(Stored(), c.after);
    EXPECT_EQ(IdentifierFromTokens(), c.identifier);  // once only
    EXPECT_EQ(Stored(), c.after);
    ReleaseReservedToken();
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.Path() / "ostrel"),
                          std::filesystem::directory_iterator()),
            2);  // the store and its lock
}

// A call that dies while it uses up a spent token, before or after storing
// the list without it, noted the list it was storing: the next call takes
// the token out only when that list was not stored yet.
TEST_F(TokensTest, ACallThatDiedWhileUsingUpASpentTokenLeavesItUsedUpOnce) {
  const struct {
    std::string stored;  // as the call that died left the store
    std::string after;
  } cases[] = {
      {"T2/T2", "T2"},  // died before storing "T2"
      {"T2", "T2"},     // died after
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Store(&c.stored);
    {
      TRegIniFile registry("");
      TRegIniFile::TTransaction transaction(registry);
      TakeRegistryLease(transaction, "T2")->AddNote("storing T2");
    }
    IdentifierFromTokens();
    ReleaseReservedToken();
    EXPECT_EQ(Stored(), c.after);
  }
}

// Calls that overlap: the token a call sends is the one it uses up, wherever
// the list then holds it, and nothing when the list no longer holds it.
TEST_F(TokensTest, TheTokenUsedUpIsTheOneTheCallSent) {
  const struct {
    std::string stored;
    bool other_call;  // another call runs, with the token it chose
    std::string identifier;
    std::optional<std::string> stored_meanwhile;  // another program's change
    std::string after_consume;
  } cases[] = {
      {"T1/T2/T3", true, "<T2>", std::nullopt, "T1/T3/N"},
      {"T1/T1", true, "<T1>", std::nullopt, "T1/N"},  // each copy serves one call
      {"T1/T2", false, "<T1>", "T2/N", "T2/N"},       // used up elsewhere meanwhile
      {"/T2", false, "<>", std::nullopt, "T2/N"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Store(&c.stored);
    std::optional<TOtherCall> other;
    if (c.other_call) other.emplace();
    EXPECT_EQ(IdentifierFromTokens(), c.identifier);
    AppendToken("<N>suite?");
    if (c.stored_meanwhile) Store(&*c.stored_meanwhile);
    if (c.identifier != "SMS2") ConsumeFirstToken();
    EXPECT_EQ(Stored(), c.after_consume);
    EXPECT_EQ(Reserved().size(), other ? 1u : 0u);
  }
}

// A user id of nobody's, that a test running as root takes on in a child
// so that file modes bind it.
constexpr uid_t kOtherUser = 65534;

// Chooses the identifier in a child process, after `prepare` ran there (a
// limit, another identity): "<identifier>" or "stopped: <the cause raised>".
std::string IdentifierInChild(const std::function<void()>& prepare) {
  int ends[2];
  if (pipe(ends) != 0) return "(no pipe)";
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    prepare();
    std::string result;
    try {
      result = IdentifierFromTokens();
    } catch (const ETokenStoreError& error) {
      result = "stopped: " + error.Cause().English;
    } catch (const Exception&) {
      result = "stopped: ";
    }
    if (write(ends[1], result.data(), result.size()) < 0) _exit(1);
    _exit(0);
  }
  close(ends[1]);
  std::string result;
  char buffer[4096];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) {
    result.append(buffer, static_cast<size_t>(got));
  }
  close(ends[0]);
  waitpid(pid, nullptr, 0);
  return result;
}

// A disk that is full still lets an empty file be made, but takes no byte:
// a file size limit of 0 stands for it.
void FillTheDisk() {
  signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{0, 0};
  setrlimit(RLIMIT_FSIZE, &limit);
}

// Before a call dials, the store must be able to take the token the server
// may hand out, and only the user may change it: otherwise the call stops
// before any money is spent, with the store's failure and its cause.
TEST_F(TokensTest, AStoreThatCannotBeWrittenOrThatOthersMayWriteStopsTheCall) {
  const auto config = folder_.Path();
  const auto store_folder = config / "ostrel";
  const std::string one = "T1";
  const struct {
    const char* name;
    const std::string* stored;  // nullptr: no store yet
    mode_t config_mode;
    mode_t store_folder_mode;   // 0: no store folder
    mode_t store_mode;          // 0: as made
    bool full_disk;
    std::string reason;
  } cases[] = {
      {"full disk", nullptr, 0700, 0, 0, true, "cannot write"},
      {"full disk, folder made", nullptr, 0700, 0700, 0, true, "cannot write"},
      {"read-only configuration folder", nullptr, 0500, 0, 0, false, "cannot create the folder"},
      {"read-only store folder", nullptr, 0700, 0500, 0, false, "Permission denied"},
      {"store folder all may write", &one, 0700, 0777, 0, false, "other users may write"},
      {"store folder the group may write", &one, 0700, 0770, 0, false, "other users may write"},
      {"store others may write", &one, 0700, 0700, 0666, false, "other users may write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store_folder);
    chmod(config.c_str(), 0700);
    if (c.store_folder_mode != 0) {
      Store(c.stored ? c.stored : &one);  // makes the folder, its lock and the store
      if (!c.stored) std::filesystem::remove(store_folder / "registry.reg");
      if (c.store_mode != 0) chmod((store_folder / "registry.reg").c_str(), c.store_mode);
      chmod(store_folder.c_str(), c.store_folder_mode);
    }
    chmod(config.c_str(), c.config_mode);
    const bool as_root = geteuid() == 0;
    if (as_root) {
      // Root writes anywhere: the child takes on a user the modes bind.
      for (const auto& entry : std::filesystem::recursive_directory_iterator(config)) {
        lchown(entry.path().c_str(), kOtherUser, kOtherUser);
      }
      lchown(config.c_str(), kOtherUser, kOtherUser);
    }
    const std::string result = IdentifierInChild([&] {
      if (as_root && (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                      setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)) {
        _exit(1);
      }
      if (c.full_disk) FillTheDisk();
    });
    chmod(config.c_str(), 0700);
    if (c.store_folder_mode != 0) chmod(store_folder.c_str(), 0700);
    if (c.store_mode != 0) chmod((store_folder / "registry.reg").c_str(), 0600);
    if (as_root) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(config)) {
        lchown(entry.path().c_str(), 0, 0);
      }
      lchown(config.c_str(), 0, 0);
    }
    EXPECT_EQ(result.rfind("stopped: Token store: ", 0), 0u) << result;
    EXPECT_NE(result.find(c.reason), std::string::npos) << result;
    EXPECT_EQ(result.find("T1"), std::string::npos) << result;
    if (c.stored) {
      EXPECT_EQ(Stored(), *c.stored);
    }
  }
}

// Only the caller's own files are leases: another user's file by a lease's
// name, held or not, reserves no token.
TEST_F(TokensTest, AnotherUsersFileIsNoLease) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make a file another user owns here";
  const std::string one = "T1";
  Store(&one);
  const auto planted = folder_.Path() / "ostrel" / "registry.reg.lease.planted";
  support::WriteFile(planted, "T1");
  ASSERT_EQ(chown(planted.c_str(), kOtherUser, kOtherUser), 0);
  support::TLockHolder holder(planted.string());
  ASSERT_TRUE(holder.Held());
  EXPECT_TRUE(Reserved().empty());
  EXPECT_EQ(IdentifierFromTokens(), "<T1>");
  ReleaseReservedToken();
  EXPECT_TRUE(std::filesystem::exists(planted));  // not the caller's to remove either
}

}  // namespace
