#include "app/results.h"

#include "platform/system/diagnostics.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// True when `text` begins with "dd/mm/yyyy - hh:nn:ss - " in digits.
bool Dated(const std::string& text) {
  const std::string shape = "00/00/0000 - 00:00:00 - ";
  if (text.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '0' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}


class ResultsTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.Path();
    files_ = TResultFiles::FromProgramPath((folder_ / "ostrel").string());
  }
  support::TempDir temp_;
  fs::path folder_;
  TResultFiles files_;
  const std::string trace_ = "A\r\nB\r\n";
  TCauseLog causes_;
};

TEST_F(ResultsTest, DerivedNames) {
  EXPECT_EQ(files_.Configuration, (folder_ / "ostrel.ini").string());
  EXPECT_EQ(files_.Log, (folder_ / "ostrel.txt").string());
  EXPECT_EQ(files_.Trace, (folder_ / "ostrel.trace.txt").string());
}

TEST_F(ResultsTest, ConfigurationNamedForTheRunGivesTheNamesBesideIt) {
  const std::string program = (folder_ / "ostrel").string();
  const struct {
    const char* configuration;
    TResultFiles expected;
  } cases[] = {
      {nullptr, files_},
      {"", files_},
      {"/x/call.ini", {"/x/call.ini", "/x/call.txt", "/x/call.trace.txt"}},
      {"/x.d/modem2", {"/x.d/modem2", "/x.d/modem2.txt", "/x.d/modem2.trace.txt"}},
  };
  for (const auto& c : cases) {
    const TResultFiles files = TResultFiles::ForRun(program, c.configuration);
    const std::string name = c.configuration ? c.configuration : "(unset)";
    EXPECT_EQ(files.Configuration, c.expected.Configuration) << name;
    EXPECT_EQ(files.Log, c.expected.Log) << name;
    EXPECT_EQ(files.Trace, c.expected.Trace) << name;
  }
}

TEST_F(ResultsTest, ResultLineIsDatedAndFrench) {
  const std::string failure = ResultLine(sError, "0033612345678");
  const std::string success = ResultLine(sSent, "0612345678");
  EXPECT_TRUE(Dated(failure));
  EXPECT_TRUE(Dated(success));
  EXPECT_EQ(failure.substr(24), "Le message n'a pas pu \xEAtre envoy\xE9 au 0033612345678");
  EXPECT_EQ(success.substr(24), "Le message a \xE9t\xE9 envoy\xE9 au 0612345678");
  EXPECT_EQ(ResultLine(sSending, "x").substr(24), ResultLine(sNotSent, "x").substr(24));
}

TEST_F(ResultsTest, EachOutcomeLeavesOnlyItsOwnFile) {
  TConfiguration configuration;
  configuration.FichierErreur = (folder_ / "erreur.txt").string();
  configuration.FichierOK = (folder_ / "ok.txt").string();
  for (TState state : {sError, sSent}) {
    DeleteResultFiles(configuration);
    EXPECT_TRUE(WriteResults(files_, configuration, "line", state, trace_, causes_));
    EXPECT_EQ(fs::exists(configuration.FichierErreur), state == sError);
    EXPECT_EQ(fs::exists(configuration.FichierOK), state != sError);
    EXPECT_EQ(support::ReadFileBytes(state == sError ? configuration.FichierErreur : configuration.FichierOK),
              "line\r\n");
  }
  EXPECT_FALSE(fs::exists(files_.Log));
}

TEST_F(ResultsTest, LogGrowsAndTraceIsReplaced) {
  TConfiguration configuration;
  configuration.Logging = true;
  std::ofstream(files_.Log, std::ios::binary) << "earlier\r\n";
  std::ofstream(files_.Trace, std::ios::binary) << "old trace, longer than the new one\r\n";
  EXPECT_TRUE(WriteResults(files_, configuration, "first", sSent, trace_, causes_));
  EXPECT_TRUE(WriteResults(files_, configuration, "second", sError, trace_, causes_));
  EXPECT_EQ(support::ReadFileBytes(files_.Log), "earlier\r\nfirst\r\nsecond\r\n");
  EXPECT_EQ(support::ReadFileBytes(files_.Trace), "A\r\nB\r\n\r\n");
}

TEST_F(ResultsTest, AFailedWriteIsReportedAndTheNextOnesStillRun) {
  TConfiguration configuration;
  configuration.Logging = true;
  configuration.FichierErreur = (folder_ / "missing-folder" / "erreur.txt").string();
  configuration.FichierOK = folder_.string();  // a directory
  files_.Log = (folder_ / "missing-folder" / "ostrel.txt").string();
  EXPECT_FALSE(WriteResults(files_, configuration, "line", sSent, trace_, causes_));
  EXPECT_EQ(support::ReadFileBytes(files_.Trace), "A\r\nB\r\n\r\n");

  configuration.FichierOK = (folder_ / "ok.txt").string();
  EXPECT_FALSE(
      WriteResults(files_, configuration, "line", sSent, trace_, causes_));  // the log still fails
  EXPECT_EQ(support::ReadFileBytes(configuration.FichierOK), "line\r\n");
}

TEST_F(ResultsTest, DeletionRemovesFilesOnly) {
  const fs::path target = folder_ / "target";
  const fs::path path = folder_ / "ok.txt";
  const struct {
    std::string what;
    std::function<void()> make;
    std::function<bool()> left_as_it_was;
  } cases[] = {
      {"missing", [] {}, [&] { return !fs::exists(fs::symlink_status(path)); }},
      {"file", [&] { support::WriteFile(path, "old"); }, [&] { return !fs::exists(fs::symlink_status(path)); }},
      {"empty folder", [&] { fs::create_directory(path); }, [&] { return fs::is_directory(path); }},
      {"FIFO", [&] { mkfifo(path.c_str(), 0600); }, [&] { return fs::is_fifo(path); }},
      // A link goes as a link: what it points to stays.
      {"link to a file",
       [&] {
         support::WriteFile(target, "old");
         fs::create_symlink(target, path);
       },
       [&] { return !fs::exists(fs::symlink_status(path)) && support::ReadFileBytes(target) == "old"; }},
      {"link to an empty folder",
       [&] {
         fs::create_directory(target);
         fs::create_symlink(target, path);
       },
       [&] { return !fs::exists(fs::symlink_status(path)) && fs::is_directory(target); }},
      {"dangling link", [&] { fs::create_symlink(target, path); },
       [&] { return !fs::exists(fs::symlink_status(path)); }},
  };
  TConfiguration configuration;
  configuration.FichierOK = path.string();
  for (const auto& c : cases) {
    c.make();
    DeleteResultFiles(configuration);
    EXPECT_TRUE(c.left_as_it_was()) << c.what;
    fs::remove(path);
    fs::remove(target);
  }
}

// A FIFO (or a link to one) in place of a file the program writes is passed
// over at once, with or without a reader, and the other files are written.
TEST_F(ResultsTest, AFifoIsAFileThatCannotBeWritten) {
  TConfiguration configuration;
  configuration.Logging = true;
  configuration.FichierOK = (folder_ / "ok.txt").string();
  const struct {
    std::string what;
    std::string path;
    bool through_link;
    bool reader;
  } cases[] = {
      {"log", files_.Log, false, true},      {"trace", files_.Trace, false, true},
      {"success", configuration.FichierOK, true, true}, {"log", files_.Log, true, false},
      {"trace", files_.Trace, false, false}, {"success", configuration.FichierOK, false, false},
  };
  const std::string fifo = (folder_ / "fifo").string();
  for (const auto& c : cases) {
    for (const auto& path : {files_.Log, files_.Trace, configuration.FichierOK, fifo}) fs::remove(path);
    ASSERT_EQ(mkfifo(c.through_link ? fifo.c_str() : c.path.c_str(), 0600), 0);
    if (c.through_link) fs::create_symlink(fifo, c.path);
    const int reader = c.reader ? open(c.path.c_str(), O_RDONLY | O_NONBLOCK) : -1;

    EXPECT_FALSE(WriteResults(files_, configuration, "line", sSent, trace_, causes_)) << c.what;
    EXPECT_TRUE(fs::is_fifo(c.path)) << c.what;
    if (reader >= 0) {
      char byte;
      EXPECT_LE(read(reader, &byte, 1), 0) << c.what;
      close(reader);
    }
    const std::pair<std::string, std::string> written[] = {
        {files_.Log, "line\r\n"}, {files_.Trace, trace_ + "\r\n"}, {configuration.FichierOK, "line\r\n"}};
    for (const auto& [other, content] : written) {
      if (other == c.path) continue;
      EXPECT_EQ(support::ReadFileBytes(other), content) << c.what;
    }
  }
}

// The package keeps the log and the trace elsewhere and links them in beside
// the program; a link must stay a link.
TEST_F(ResultsTest, WritesGoThroughSymbolicLinks) {
  support::TempDir elsewhere;
  TConfiguration configuration;
  configuration.Logging = true;
  configuration.FichierOK = (folder_ / "ok.txt").string();
  support::WriteFile(elsewhere.File("ostrel.txt"), "earlier\r\n");
  support::WriteFile(elsewhere.File("ostrel.trace.txt"), "");
  support::WriteFile(elsewhere.File("ok.txt"), "an old, longer line\r\n");
  fs::create_symlink(elsewhere.File("ostrel.txt"), files_.Log);
  // A chain of links, one of them relative to its own folder.
  fs::create_symlink("trace-link", files_.Trace);
  fs::create_symlink(elsewhere.File("ostrel.trace.txt"), folder_ / "trace-link");
  fs::create_symlink(elsewhere.File("ok.txt"), configuration.FichierOK);

  EXPECT_TRUE(WriteResults(files_, configuration, "first", sSent, trace_, causes_));
  EXPECT_TRUE(WriteResults(files_, configuration, "second", sSent, trace_, causes_));
  for (const auto& link : {files_.Log, files_.Trace, configuration.FichierOK}) {
    EXPECT_TRUE(fs::is_symlink(link)) << link;
  }
  EXPECT_EQ(support::ReadFileBytes(elsewhere.File("ostrel.txt")), "earlier\r\nfirst\r\nsecond\r\n");
  EXPECT_EQ(support::ReadFileBytes(elsewhere.File("ostrel.trace.txt")), trace_ + "\r\n");
  EXPECT_EQ(support::ReadFileBytes(elsewhere.File("ok.txt")), "second\r\n");
}

// Whoever may plant a link where a file is missing would choose the file
// made: a link to a missing file is a file that cannot be written.
TEST_F(ResultsTest, NoFileIsMadeThroughALink) {
  TConfiguration configuration;
  configuration.Logging = true;
  configuration.FichierOK = (folder_ / "ok.txt").string();
  const std::string paths[] = {files_.Log, files_.Trace, configuration.FichierOK};
  for (const auto& path : paths) fs::create_symlink(path + ".target", path);

  EXPECT_FALSE(WriteResults(files_, configuration, "line", sSent, trace_, causes_));
  for (const auto& path : paths) {
    EXPECT_TRUE(fs::is_symlink(path)) << path;
    EXPECT_FALSE(fs::exists(path + ".target")) << path;
  }
  // The log and the trace are the administrator's: each says why it is missing.
  const std::vector<std::string> causes = causes_.Noted();
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(causes[0],
            "log " + files_.Log +
                " not written: a link to a missing file; no file is made through a link");
  EXPECT_EQ(causes[1].rfind("trace " + files_.Trace + " not written: ", 0), 0u) << causes[1];
}

// A log and a trace are shared by the users of the program: the folder's
// group may write them, whatever the umask. Result files are the caller's.
TEST_F(ResultsTest, NewLogAndTraceBelongToTheFoldersGroupOtherFilesTakeTheUmask) {
  const bool root = geteuid() == 0;
  constexpr gid_t kGroup = 61000;
  if (root) {
    ASSERT_EQ(chown(folder_.c_str(), static_cast<uid_t>(-1), kGroup), 0);
  }
  TConfiguration configuration;
  configuration.Logging = true;
  configuration.FichierOK = (folder_ / "ok.txt").string();
  const mode_t previous = umask(027);
  const bool written = WriteResults(files_, configuration, "line", sSent, trace_, causes_);
  umask(previous);
  EXPECT_TRUE(written);
  const struct {
    std::string path;
    fs::perms mode;
    bool folder_group;
  } cases[] = {{files_.Log, fs::perms(0660), true},
               {files_.Trace, fs::perms(0660), true},
               {configuration.FichierOK, fs::perms(0640), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(fs::status(c.path).permissions(), c.mode) << c.path;
    struct stat status {};
    ASSERT_EQ(stat(c.path.c_str(), &status), 0);
    EXPECT_EQ(status.st_gid, c.folder_group && root ? kGroup : getegid()) << c.path;
  }
  if (!root) GTEST_SKIP() << "the folder's group was checked only as root (chown to another group)";
}

// In a sticky folder, the rule the kernel applies to world-writable ones:
// only the caller's links and the folder owner's are followed. Elsewhere,
// anybody's.
TEST_F(ResultsTest, LinksInAStickyFolderAreFollowedOnlyWhenTheCallersOrTheOwners) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give links and folders to other users";
  constexpr uid_t kFolderOwner = 61003, kOtherUser = 61001;
  const struct {
    std::string what;
    bool sticky;
    uid_t link_owner;
    bool followed;
  } cases[] = {
      {"another user's link, sticky", true, kOtherUser, false},
      {"the caller's link, sticky", true, geteuid(), true},
      {"the folder owner's link, sticky", true, kFolderOwner, true},
      {"another user's link, not sticky", false, kOtherUser, true},
  };
  ASSERT_EQ(chown(folder_.c_str(), kFolderOwner, static_cast<gid_t>(-1)), 0);
  TConfiguration configuration;
  configuration.Logging = true;
  configuration.FichierOK = (folder_ / "ok.txt").string();
  const std::string paths[] = {files_.Log, files_.Trace, configuration.FichierOK};
  for (const auto& c : cases) {
    // Not world-writable, as a log folder of a group: the kernel follows any link there.
    fs::permissions(folder_, c.sticky ? fs::perms(01770) : fs::perms(0770));
    for (const auto& path : paths) {
      support::WriteFile(path + ".target", "old\r\n");
      fs::create_symlink(path + ".target", path);
      ASSERT_EQ(lchown(path.c_str(), c.link_owner, static_cast<gid_t>(-1)), 0);
    }
    EXPECT_EQ(WriteResults(files_, configuration, "line", sSent, trace_, causes_), c.followed)
        << c.what;
    for (const auto& path : paths) {
      const std::string content = support::ReadFileBytes(path + ".target");
      EXPECT_EQ(content != "old\r\n", c.followed) << c.what << ": " << path;
      fs::remove(path);
      fs::remove(path + ".target");
    }
  }
}

// Runs that end at the same moment all find their line in the log, also when
// they are the ones that create it.
TEST_F(ResultsTest, RunsCreatingTheLogAtOnceLoseNoLine) {
  constexpr int kRuns = 8;
  constexpr int kRounds = 40;
  TConfiguration configuration;
  configuration.Logging = true;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(files_.Log);
    std::barrier start(kRuns);
    std::vector<std::thread> runs;
    for (int run = 0; run < kRuns; ++run) {
      runs.emplace_back([&, run] {
        TResultFiles files = files_;
        files.Trace = files_.Trace + std::to_string(run);
        start.arrive_and_wait();
        WriteResults(files, configuration, "run " + std::to_string(run), sSent, trace_, causes_);
      });
    }
    for (auto& run : runs) run.join();
    const std::string log = support::ReadFileBytes(files_.Log);
    for (int run = 0; run < kRuns; ++run) {
      ASSERT_NE(log.find("run " + std::to_string(run) + "\r\n"), std::string::npos)
          << "round " << round << ": " << log;
    }
  }
}

TEST_F(ResultsTest, SamePathForBothResultFiles) {
  TConfiguration configuration;
  configuration.FichierErreur = configuration.FichierOK = (folder_ / "result.txt").string();
  for (TState state : {sError, sSent}) {
    DeleteResultFiles(configuration);
    EXPECT_TRUE(WriteResults(files_, configuration, state == sError ? "bad" : "good", state, trace_,
                             causes_));
    EXPECT_EQ(support::ReadFileBytes(configuration.FichierOK), state == sError ? "bad\r\n" : "good\r\n");
  }
}

TEST_F(ResultsTest, ConfigurationKeysAndLoggingDecision) {
  const struct {
    std::string ini;
    std::string port;
    bool logging;
  } cases[] = {
      {"", "COM1", false},
      {"[OSTREL]\r\nPort=\r\nLOG=oui\r\n", "", true},
      {"[ostrel]\nport = /dev/ttyUSB0\nlog=Oui\n", "/dev/ttyUSB0", true},
      {"[OSTREL]\nLOG=YES\n", "COM1", false},
      {"[OSTREL]\nLOG=1\n", "COM1", false},
      {"[OSTREL]\nLOG=\xF4ui\n", "COM1", false},
  };
  for (const auto& c : cases) {
    std::ofstream(files_.Configuration, std::ios::binary | std::ios::trunc) << c.ini;
    const TConfiguration configuration = ReadConfiguration(files_.Configuration);
    EXPECT_EQ(configuration.Port, c.port) << c.ini;
    EXPECT_EQ(configuration.Logging, c.logging) << c.ini;
  }
  std::ofstream(files_.Configuration, std::ios::binary | std::ios::trunc)
      << "[OSTREL]\nINIT=&K3\nPrefixe=0,\nFichierErreur=e.txt\nFichierOK=\"o k.txt\"\n";
  const TConfiguration configuration = ReadConfiguration(files_.Configuration);
  EXPECT_EQ(configuration.Init, "&K3");
  EXPECT_EQ(configuration.Prefixe, "0,");
  EXPECT_EQ(configuration.FichierErreur, "e.txt");
  EXPECT_EQ(configuration.FichierOK, "o k.txt");
}

}  // namespace
