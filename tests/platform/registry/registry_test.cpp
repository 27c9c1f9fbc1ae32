#include "platform/registry/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/classlib/application.h"
#include "platform/classlib/timer.h"
#include "platform/system/ticks.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/manual_clock.h"
#include "support/test_seed.h"

namespace {

namespace fs = std::filesystem;

const std::string kSection = "Software\\NORVALE\\NvlSms";
const std::string kHeader = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\NORVALE\\NvlSms]\r\n";
const std::string kAbsent = "(absent)";

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void PutFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

mode_t ModeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

std::vector<std::string> SplitTokens(const std::string& list) {
  std::vector<std::string> tokens;
  if (list.empty()) return tokens;
  std::istringstream in(list);
  for (std::string token; std::getline(in, token, '/');) tokens.push_back(token);
  return tokens;
}

// As the SMS component uses it: a new instance for each operation.
std::string Read(const std::string& ident = "Jetons", const std::string& section = kSection) {
  TRegIniFile registry("");
  registry.SetRootKey(HKEY_CURRENT_USER);
  return registry.ReadString(section, ident, kAbsent);
}

void Write(const std::string& value, const std::string& ident = "Jetons",
           const std::string& section = kSection) {
  TRegIniFile registry("");
  registry.SetRootKey(HKEY_CURRENT_USER);
  registry.WriteString(section, ident, value);
}

void Delete(const std::string& ident = "Jetons", const std::string& section = kSection) {
  TRegIniFile registry("");
  registry.SetRootKey(HKEY_CURRENT_USER);
  registry.DeleteKey(section, ident);
}

// Each test has its own configuration folder.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ostrel-registry-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    config_ = root_ / "config";
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }

  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }

  fs::path Folder() const { return config_ / "ostrel"; }
  fs::path Store() const { return Folder() / "registry.reg"; }

  std::vector<std::string> FolderEntries() const { return support::SortedNames(Folder()); }

  fs::path root_;
  fs::path config_;
};

TEST_F(RegistryTest, WriteGivesAFileAPersonCanRead) {
  Write("T1/T2");
  EXPECT_EQ(FileText(Store()), kHeader + "\"Jetons\"=\"T1/T2\"\r\n");
  Write("T2");
  Write("x", "Autre");
  Write("y", "Jetons", "Software\\Other");
  EXPECT_EQ(FileText(Store()),
            kHeader + "\"Jetons\"=\"T2\"\r\n\"Autre\"=\"x\"\r\n"
                      "\r\n[HKEY_CURRENT_USER\\Software\\Other]\r\n\"Jetons\"=\"y\"\r\n");
  EXPECT_EQ(Read(), "T2");
  EXPECT_EQ(Read("Jetons", "Software\\Other"), "y");
  EXPECT_EQ((std::vector<std::string>{"registry.reg", "registry.reg.lock"}), FolderEntries());
}

TEST_F(RegistryTest, WriteKeepsWhatTheProgramDoesNotKnow) {
  PutFile(Store(),
          "REGEDIT4\n"
          "; written by hand\n"
          "\n"
          "[HKEY_CURRENT_USER\\Software\\Other]\n"
          "@=\"default\"\n"
          "\"Count\"=dword:0000002a\n"
          "\"Blob\"=hex:01,02,\\\n"
          "  03,04\n"
          "\n"
          "[HKEY_CURRENT_USER\\Software\\NORVALE\\NvlSms]\n"
          "\"Before\"=hex(2):41,00\n"
          "; the list\n"
          "\"Jetons\" = \"old\"\n"
          "\"After\"=\"kept\"\n");
  Write("new");
  EXPECT_EQ(FileText(Store()),
            "REGEDIT4\r\n"
            "; written by hand\r\n"
            "\r\n"
            "[HKEY_CURRENT_USER\\Software\\Other]\r\n"
            "@=\"default\"\r\n"
            "\"Count\"=dword:0000002a\r\n"
            "\"Blob\"=hex:01,02,\\\r\n"
            "  03,04\r\n"
            "\r\n"
            "[HKEY_CURRENT_USER\\Software\\NORVALE\\NvlSms]\r\n"
            "\"Before\"=hex(2):41,00\r\n"
            "; the list\r\n"
            "\"Jetons\"=\"new\"\r\n"
            "\"After\"=\"kept\"\r\n");
  EXPECT_EQ(Read("", "Software\\Other"), "default");
}

TEST_F(RegistryTest, EscapingRoundTrip) {
  const std::vector<std::string> values = {
      "", "a\\b", "\"quoted\"", "\\\"", "ends with \\", "\\\\", "caf\xE9 \x80\xFF", "=[]@;/ \t"};
  for (const std::string& value : values) {
    Write(value);
    EXPECT_EQ(Read(), value) << FileText(Store());
  }
  Write("a\\b\"c", "N\"a\\me");
  EXPECT_EQ(FileText(Store()), kHeader + "\"Jetons\"=\"=[]@;/ \t\"\r\n\"N\\\"a\\\\me\"=\"a\\\\b\\\"c\"\r\n");
  EXPECT_EQ(Read("N\"a\\me"), "a\\b\"c");
}

TEST_F(RegistryTest, NamesIgnoreLetterCase) {
  Write("T1");
  EXPECT_EQ(Read("JETONS", "SOFTWARE\\norvale\\nvlSMS"), "T1");
  Write("T2", "jetons", "software\\NORVALE\\nvlsms");
  EXPECT_EQ(FileText(Store()), kHeader + "\"Jetons\"=\"T2\"\r\n");

  Write("accents", "\xE9t\xE9 \x9C\xFF");  // été œÿ
  EXPECT_EQ(Read("\xC9T\xC9 \x8C\x9F"), "accents");
  EXPECT_EQ(Read("ete"), kAbsent);
}

TEST_F(RegistryTest, ReadingANumberOrBinaryValueAsTextRaises) {
  PutFile(Store(), "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\NORVALE\\NvlSms]\r\n"
                   "\"Jetons\"=dword:0000002a\r\n\"Blob\"=hex:00\r\n");
  EXPECT_THROW(Read(), ERegistryException);
  EXPECT_THROW(Read("blob"), ERegistryException);
  EXPECT_EQ(Read("Other"), kAbsent);
}

TEST_F(RegistryTest, MissingStoreKeyOrValueReadsTheDefault) {
  EXPECT_EQ(Read(), kAbsent);
  Delete();
  EXPECT_FALSE(fs::exists(config_)) << "reading or deleting created the store";
  Write("x", "Autre");
  EXPECT_EQ(Read(), kAbsent);
  EXPECT_EQ(Read("Autre", "Software\\NORVALE"), kAbsent);
}

TEST_F(RegistryTest, DeleteRemovesTheValueAndLeavesTheKey) {
  Write("T1");
  Write("x", "Autre");
  Delete();
  EXPECT_EQ(FileText(Store()), kHeader + "\"Autre\"=\"x\"\r\n");
  Delete("autre");
  EXPECT_EQ(FileText(Store()), kHeader);
  Delete();
  Delete("Jetons", "Software\\Missing");
  EXPECT_EQ(FileText(Store()), kHeader);
  EXPECT_EQ(Read(), kAbsent);
}

TEST_F(RegistryTest, AStoreThatCannotBeParsedRaisesAndIsNeverOverwritten) {
  const std::vector<std::string> contents = {
      "garbage",
      std::string("\xFF\xFER\0E\0", 6),
      "\xEF\xBB\xBF" + kHeader + "\"Jetons\"=\"T1\"\r\n",
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\NORVALE\\NvlSms]\r\n",
      "REGEDIT4\r\n\"Jetons\"=\"before any key\"\r\n",
      kHeader + "\"Jetons\"=\"unterminated\r\n",
      kHeader + "\"Jetons\"=\"bad \\escape\"\r\n",
      kHeader + "\"Jetons\"=\"T1\" trailing\r\n",
      kHeader + "\"Jetons\"=\"T1\"\r\n\"JETONS\"=\"T2\"\r\n",
      kHeader + "\"Autre\"=\"x\"\r\n\r\n[HKEY_CURRENT_USER\\Software\\Other]\r\n\"Autre\"=\"y\"\r\n"
                "\r\n[HKEY_CURRENT_USER\\Software\\Third]\r\n\"autre\"=\"z\"\r\n\"AUTRE\"=\"w\"\r\n",
      kHeader + "\"Jetons\"=\"T1\"\r\n\r\n[hkey_current_user\\software\\norvale\\nvlsms]\r\n",
      kHeader + "\"Jetons\"=dword:123456789\r\n",
      kHeader + "\"Blob\"=hex:01,02,\\\r\n",
      kHeader + "\"Jetons\"=\"T1\rT2\"\r\n",
      kHeader + "\"Jetons\"=\"T1" + std::string(1, '\0') + "\"\r\n",
      "REGEDIT4\r\n[HKEY_CURRENT_USER\\Software\\NORVALE\\NvlSms\r\n",
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    PutFile(Store(), content);
    EXPECT_THROW(Read(), ERegistryException);
    EXPECT_THROW(Read("Autre", "Software\\Missing"), ERegistryException);
    EXPECT_THROW(Write("T9"), ERegistryException);
    EXPECT_THROW(Delete(), ERegistryException);
    EXPECT_THROW(Delete("Jetons", "Software\\Missing"), ERegistryException);
    EXPECT_EQ(FileText(Store()), content);
    EXPECT_EQ((std::vector<std::string>{"registry.reg", "registry.reg.lock"}), FolderEntries());
  }
}

// A well-formed store of `size` bytes or a little more, the list in it.
std::string StoreOfSize(size_t size) {
  std::string text = kHeader + "\"Jetons\"=\"T1\"\r\n";
  const std::string comment = "; " + std::string(1000, 'x') + "\r\n";
  while (text.size() + comment.size() <= size) text += comment;
  return text + std::string(size - text.size(), ' ');
}

TEST_F(RegistryTest, AStoreBeyondSixteenMebibytesRaisesAndIsNeverOverwritten) {
  PutFile(Store(), StoreOfSize(16 * 1024 * 1024));
  EXPECT_EQ(Read(), "T1");
  const std::string large = StoreOfSize(16 * 1024 * 1024 + 1);
  PutFile(Store(), large);
  try {
    Read();
    ADD_FAILURE() << "a store beyond the limit was read";
  } catch (const ERegistryException& error) {
    EXPECT_EQ(error.Message(), "Registry: " + Store().string() + " is larger than 16 MiB");
  }
  EXPECT_THROW(Write("T9"), ERegistryException);
  EXPECT_THROW(Delete(), ERegistryException);
  EXPECT_EQ(FileText(Store()), large);
}

TEST_F(RegistryTest, AStoreThatCannotBeOpenedRaisesAndIsLeftAsItIs) {
  fs::create_directories(Store());  // a folder where the file should be
  EXPECT_THROW(Read(), ERegistryException);
  EXPECT_THROW(Write("T1"), ERegistryException);
  EXPECT_THROW(Delete(), ERegistryException);
  EXPECT_TRUE(fs::is_directory(Store()));
  fs::remove_all(Folder());

  Write("T1");
  fs::remove(Folder() / "registry.reg.lock");
  fs::create_directories(Folder() / "registry.reg.lock");  // a folder where the lock should be
  EXPECT_THROW(Read(), ERegistryException);
  EXPECT_THROW(Write("T2"), ERegistryException);
  EXPECT_THROW(Delete(), ERegistryException);
  EXPECT_EQ(FileText(Store()), kHeader + "\"Jetons\"=\"T1\"\r\n");
  fs::remove_all(Folder());

  PutFile(Folder(), "a file where the folder should be");
  EXPECT_THROW(Read(), ERegistryException);
  try {
    Write("T1");
    ADD_FAILURE() << "the write did not raise";
  } catch (const ERegistryException& error) {
    EXPECT_NE(error.Message().find(Folder().string()), std::string::npos) << error.Message();
  }
  EXPECT_THROW(Delete(), ERegistryException);
  TRegIniFile registry("");
  EXPECT_THROW(TRegIniFile::TTransaction transaction(registry), ERegistryException);
  EXPECT_EQ(FileText(Folder()), "a file where the folder should be");
}

// Runs `operation` and says whether it raised a registry failure; one that
// still waits after 10 s is reported, and its wait in opening `fifo` is ended.
bool RaisesWithoutWaiting(const fs::path& fifo, std::function<void()> operation) {
  std::future<bool> raised = std::async(std::launch::async, [&] {
    try {
      operation();
    } catch (const ERegistryException&) {
      return true;
    }
    return false;
  });
  if (raised.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return raised.get();
  ADD_FAILURE() << "still waiting for a writer of " << fifo;
  // A writer that comes and goes lets the open return, and reads end there.
  const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) close(writer);
  raised.wait();
  return false;
}

TEST_F(RegistryTest, AStoreThatIsAFifoRaisesAtOnceAndIsLeftAsItIs) {
  fs::create_directories(Folder());
  ASSERT_EQ(mkfifo(Store().c_str(), 0600), 0);
  EXPECT_TRUE(RaisesWithoutWaiting(Store(), [] { Read(); }));
  EXPECT_TRUE(RaisesWithoutWaiting(Store(), [] { Write("T1"); }));
  EXPECT_TRUE(RaisesWithoutWaiting(Store(), [] { Delete(); }));
  EXPECT_TRUE(fs::is_fifo(Store()));
}

TEST_F(RegistryTest, ATransactionHoldsTheLockUntilItsEnd) {
  Write("T0");
  // The other program starts before the lock is taken: a child forked under
  // the lock would share it and never see it free.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char byte;
    const bool started = read(go[0], &byte, 1) == 1;
    try {
      Write("from another program");
      _exit(started ? 0 : 1);
    } catch (...) {
      _exit(1);
    }
  }
  close(go[0]);
  TRegIniFile registry("");
  {
    TRegIniFile::TTransaction outer(registry);
    EXPECT_EQ(write(go[1], "g", 1), 1);
    registry.WriteString(kSection, "Jetons", "T1");
    {
      TRegIniFile::TTransaction inner(registry);
      registry.WriteString(kSection, "Jetons", registry.ReadString(kSection, "Jetons", "") + "/T2");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(registry.ReadString(kSection, "Jetons", ""), "T1/T2");
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the other program did not wait";
  }
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Read(), "from another program");
}

TEST_F(RegistryTest, NamesThatAStoreLineCannotHoldAreRefused) {
  Write("T1");
  for (const std::string& bad : {std::string("a\r\nb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_THROW(Write("x", bad), ERegistryException);
    EXPECT_THROW(Write("x", "Jetons", "Software\\" + bad), ERegistryException);
  }
  EXPECT_THROW(Write("x", "Jetons", "Software\\\\NORVALE"), ERegistryException);
  EXPECT_EQ(FileText(Store()), kHeader + "\"Jetons\"=\"T1\"\r\n");
}

// A text holding a line end goes into the store as the bytes of a string
// value, which the registry editor also reads; a NUL ends the text.
TEST_F(RegistryTest, TextWithLineEndsIsStoredAsBytesAndReadsBackWhole) {
  const struct {
    std::string written;
    std::string line;  // the value's line in the store
    std::string read;
  } cases[] = {
      {"T1\r\nT2", "\"Jetons\"=hex(1):54,31,0d,0a,54,32,00", "T1\r\nT2"},
      {"\n", "\"Jetons\"=hex(1):0a,00", "\n"},
      {"\r", "\"Jetons\"=hex(1):0d,00", "\r"},
      {"caf\xE9\n\"\\", "\"Jetons\"=hex(1):63,61,66,e9,0a,22,5c,00", "caf\xE9\n\"\\"},
      {std::string("a\0b\nc", 5), "\"Jetons\"=\"a\"", "a"},
      {std::string("\0\n", 2), "\"Jetons\"=\"\"", ""},
      {"plain", "\"Jetons\"=\"plain\"", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Write(c.written);
    EXPECT_EQ(FileText(Store()), kHeader + c.line + "\r\n");
    EXPECT_EQ(Read(), c.read);
  }
}

TEST_F(RegistryTest, ALongTextWithLineEndsWrapsAsTheRegistryEditorDoes) {
  std::string value;
  for (int i = 0; i < 60; ++i) value += static_cast<char>(i % 3 == 0 ? '\n' : 'A' + i % 26);
  Write(value);
  Write("x", "Autre");
  const std::string text = FileText(Store());
  EXPECT_EQ(Read(), value);
  EXPECT_EQ(Read("Autre"), "x");
  std::istringstream lines(text);
  int continued = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 80u) << line;
    if (line.size() > 1 && line[line.size() - 2] == '\\') ++continued;
  }
  EXPECT_EQ(continued, 2) << text;
  EXPECT_NE(text.find(",\\\r\n  "), std::string::npos) << text;
}

TEST_F(RegistryTest, StringValuesAsBytesReadAsTextAndAreRewrittenPlainWherePossible) {
  PutFile(Store(), kHeader +
                       "\"Jetons\"=hex(1):54,31,\\\r\n"
                       "  2F,54,32,00,58,00\r\n"
                       "\"NoEnd\"=hex(1):41,42\r\n"
                       "\"Empty\"=hex(1):\r\n"
                       "\"Lines\"=hex(01):41,0d,0a,42,00\r\n"
                       "\"Expand\"=hex(2):41,00\r\n"
                       "\"Home\"=hex(2):25,48,4f,4d,45,25,2f,e9,00\r\n");
  EXPECT_EQ(Read(), "T1/T2");
  EXPECT_EQ(Read("noend"), "AB");
  EXPECT_EQ(Read("Empty"), "");
  EXPECT_EQ(Read("Lines"), "A\r\nB");
  // An expandable string reads as its text, unexpanded.
  EXPECT_EQ(Read("Expand"), "A");
  EXPECT_EQ(Read("Home"), "%HOME%/\xE9");
  Write("T2");
  // Written, it becomes a plain string; one that is not written keeps its form.
  Write("B", "Expand");
  EXPECT_EQ(FileText(Store()), kHeader +
                                   "\"Jetons\"=\"T2\"\r\n"
                                   "\"NoEnd\"=\"AB\"\r\n"
                                   "\"Empty\"=\"\"\r\n"
                                   "\"Lines\"=hex(1):41,0d,0a,42,00\r\n"
                                   "\"Expand\"=\"B\"\r\n"
                                   "\"Home\"=hex(2):25,48,4f,4d,45,25,2f,e9,00\r\n");
}

TEST_F(RegistryTest, LineEndsAreReadEitherWay) {
  PutFile(Store(), "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\NORVALE\\NvlSms]\n\"Jetons\"=\"lf\"");
  EXPECT_EQ(Read(), "lf");
  PutFile(Store(), kHeader + "\"Jetons\"=\"crlf\"\r\n");
  EXPECT_EQ(Read(), "crlf");
  PutFile(Store(), "");
  EXPECT_EQ(Read(), kAbsent);
  Write("T1");  // an empty file holds nothing that a write could lose
  EXPECT_EQ(Read(), "T1");
}

TEST_F(RegistryTest, FolderAndFilesAreTheUsersAloneWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    const fs::path top = root_ / ("umask" + std::to_string(mask));
    config_ = top / "b";
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    const mode_t old_umask = umask(mask);
    Write("T1");
    Write("T2");
    umask(old_umask);
    EXPECT_EQ(ModeOf(top), 0700u);
    EXPECT_EQ(ModeOf(config_), 0700u);
    EXPECT_EQ(ModeOf(Folder()), 0700u);
    EXPECT_EQ(ModeOf(Store()), 0600u);
    EXPECT_EQ(ModeOf(Folder() / "registry.reg.lock"), 0600u);
    EXPECT_EQ(Read(), "T2");
  }
}

TEST_F(RegistryTest, AWriteThatTheDiskRefusesLeavesTheOldStore) {
  Write("T1");
  const std::string before = FileText(Store());
  // A file size limit stands for a full disk: the write fails part way.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      Write(std::string(10000, 'x'));
      _exit(1);
    } catch (const ERegistryException&) {
      _exit(0);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write did not raise";
  EXPECT_EQ(FileText(Store()), before);
  EXPECT_EQ((std::vector<std::string>{"registry.reg", "registry.reg.lock"}), FolderEntries());
}

TEST_F(RegistryTest, TheStoreLivesInTheUsersConfigurationFolder) {
  const char* old_home = getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  const fs::path home = root_ / "home";
  setenv("HOME", home.c_str(), 1);
  const std::vector<std::optional<std::string>> settings = {std::nullopt, "", "relative/config"};
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.value_or("(unset)"));
    if (setting) {
      setenv("XDG_CONFIG_HOME", setting->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    Write("T1");
    EXPECT_EQ(FileText(home / ".config" / "ostrel" / "registry.reg"), kHeader + "\"Jetons\"=\"T1\"\r\n");
    fs::remove_all(home);
  }
  if (old_home) {
    setenv("HOME", saved_home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

class LockWaitTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    Write("T1");
    SetTickClock(&clock_);
  }
  void TearDown() override {
    SetTickClock(nullptr);
    RegistryTest::TearDown();
  }

  support::TManualClock clock_;
};

// Every operation on the store gives up waiting for another program's lock,
// the first `first_after` ms after it began, each other `after` ms after.
void ExpectEachOperationGivesUp(support::TManualClock& clock, uint32_t first_after,
                                uint32_t after, const std::string& why) {
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"read", [] { Read(); }},
      {"write", [] { Write("T2"); }},
      {"delete", [] { Delete(); }},
      {"transaction", [] {
         TRegIniFile registry("");
         TRegIniFile::TTransaction transaction(registry);
       }}};
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    const uint32_t start = clock.now;
    try {
      operation();
      ADD_FAILURE() << "the operation did not give up";
    } catch (const ERegistryException& error) {
      EXPECT_NE(error.Message().find("registry.reg.lock"), std::string::npos) << error.Message();
      EXPECT_NE(error.Message().find(why), std::string::npos) << error.Message();
    }
    const uint32_t expected = start == 0 ? first_after : after;
    EXPECT_GE(clock.now - start, expected);
    EXPECT_LT(clock.now - start, expected + 200);
  }
}

TEST_F(LockWaitTest, AnotherProgramHoldingTheLockMakesEveryOperationGiveUpAfterTenSeconds) {
  support::TLockHolder holder((Folder() / "registry.reg.lock").string());
  ASSERT_TRUE(holder.Held());
  ExpectEachOperationGivesUp(clock_, 10000, 10000, "10 s");
  holder.Release();
  Write("T2");
  EXPECT_EQ(Read(), "T2");
}

struct TClosing {
  void OnTimer(TObject*) { Application->Terminate(); }
};

TEST_F(LockWaitTest, ACloseRequestEndsTheWaitForTheLockWithinASecond) {
  support::TLockHolder holder((Folder() / "registry.reg.lock").string());
  ASSERT_TRUE(holder.Held());
  TApplication application;
  TClosing closing;
  auto* timer = new TTimer(&application);
  timer->SetInterval(2000);
  timer->SetOnTimer(TNotifyEvent(&closing, &TClosing::OnTimer));
  // The first operation sees the close request after 2 s; every one gives
  // up a second after it saw the request.
  ExpectEachOperationGivesUp(clock_, 3000, 1000, "closing");
  holder.Release();
  EXPECT_EQ(Read(), "T1");  // a close request does not keep a free lock
}

// The SMS component's read-modify-write sequences, each under one lock.
void AppendToken(TRegIniFile& registry, const std::string& token) {
  TRegIniFile::TTransaction transaction(registry);
  const std::string list = registry.ReadString(kSection, "Jetons", "");
  registry.WriteString(kSection, "Jetons", list.empty() ? token : list + "/" + token);
}

std::optional<std::string> ConsumeFirstToken(TRegIniFile& registry) {
  TRegIniFile::TTransaction transaction(registry);
  const std::string list = registry.ReadString(kSection, "Jetons", "");
  if (list.empty()) return std::nullopt;
  const size_t separator = list.find('/');
  if (separator == std::string::npos) {
    registry.DeleteKey(kSection, "Jetons");
  } else {
    registry.WriteString(kSection, "Jetons", list.substr(separator + 1));
  }
  return list.substr(0, separator);
}

// The token that process `process` appends in its operation `operation`.
std::string TokenOf(int process, int operation) {
  std::string token = "P";
  token.append(std::to_string(process)).append("T").append(std::to_string(operation));
  return token;
}

// Appends 50 tokens of its own and consumes as many first tokens; writes the
// tokens it consumed, one a line, to `output`.
[[noreturn]] void RunAppendAndConsume(int process, const fs::path& output) {
  try {
    TRegIniFile registry("");
    registry.SetRootKey(HKEY_CURRENT_USER);
    std::string consumed;
    for (int operation = 0; operation < 50; ++operation) {
      AppendToken(registry, TokenOf(process, operation));
      if (std::optional<std::string> token = ConsumeFirstToken(registry)) consumed += *token + "\n";
    }
    std::ofstream(output) << consumed;
    _exit(0);
  } catch (...) {
    _exit(1);
  }
}

TEST_F(RegistryTest, ProgramsAppendingAndConsumingAtOnceLoseAndDuplicateNothing) {
  constexpr int kProcesses = 8;
  Write("");  // the folder exists before the processes race
  std::vector<pid_t> children;
  for (int process = 0; process < kProcesses; ++process) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) RunAppendAndConsume(process, root_ / ("consumed" + std::to_string(process)));
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::map<std::string, int> seen;
  for (int process = 0; process < kProcesses; ++process) {
    std::ifstream in(root_ / ("consumed" + std::to_string(process)));
    for (std::string token; std::getline(in, token);) ++seen[token];
  }
  for (const std::string& token : SplitTokens(TRegIniFile("").ReadString(kSection, "Jetons", ""))) {
    ++seen[token];
  }
  std::vector<std::string> lost;
  std::vector<std::string> duplicated;
  for (int process = 0; process < kProcesses; ++process) {
    for (int operation = 0; operation < 50; ++operation) {
      const std::string token = TokenOf(process, operation);
      const auto found = seen.find(token);
      if (found == seen.end()) {
        lost.push_back(token);
        continue;
      }
      if (found->second > 1) duplicated.push_back(token);
      seen.erase(found);
    }
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " tokens lost, first " << lost.front();
  EXPECT_TRUE(duplicated.empty()) << duplicated.size() << " tokens duplicated, first "
                                  << duplicated.front();
  EXPECT_TRUE(seen.empty()) << "unknown tokens, first " << seen.begin()->first;
}

// Value number `n`: long enough that a kill often lands inside its write.
std::string NumberedValue(int n) {
  const std::string number = std::to_string(n);
  std::string value = number + ":";
  while (value.size() < 32768) value += number + "/";
  return value;
}

std::optional<int> NumberOf(const std::string& value) {
  const size_t colon = value.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const int n = std::stoi(value.substr(0, colon));
  if (value != NumberedValue(n)) return std::nullopt;
  return n;
}

TEST_F(RegistryTest, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewStoreWhole) {
  Write(NumberedValue(0));
  Write("kept", "Autre");
  const support::TTestSeed seed(12345);
  std::mt19937 random(seed.Value());
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int last = 0;
  for (int round = 1; round <= 30; ++round) {
    const int first = round * 100000;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        for (int n = first;; ++n) Write(NumberedValue(n));
      } catch (...) {
        _exit(1);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed before it was killed";

    const std::optional<int> n = NumberOf(Read());
    ASSERT_TRUE(n) << "round " << round << ": the store does not hold a whole value";
    EXPECT_TRUE(*n == last || *n >= first) << *n;
    last = *n;
    EXPECT_EQ(Read("Autre"), "kept");
    // A write proves the store parses, and clears the temporary file the
    // killed writer may have left.
    Write(NumberedValue(last));
    EXPECT_EQ((std::vector<std::string>{"registry.reg", "registry.reg.lock"}), FolderEntries());
  }
}

}  // namespace
