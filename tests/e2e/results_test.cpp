// The configuration file and the result files, through the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "e2e/call_harness.h"
#include "support/private_dev.h"
#include "support/syslog_socket.h"

namespace {

namespace fs = std::filesystem;
using e2e::ProgramFolder;

const std::string kRecipient = "0612345678";

// A run whose port does not exist fails at once, which is all these cases need.
e2e::RunResult RunWith(const ProgramFolder& folder, const std::string& ini,
                       const std::vector<std::string>& arguments = {kRecipient, "Bonjour"}) {
  e2e::WriteFile(folder.Ini(), ini);
  return e2e::Run(folder.Program(), arguments);
}

std::string Section(const ProgramFolder& folder, const std::string& keys) {
  return "[OSTREL]\r\nPort=" + (folder.Path() / "no-modem").string() + "\r\n" + keys;
}

TEST(Results, LoggingKeyDecides) {
  const struct {
    std::string value;
    bool logged;
  } cases[] = {{"OUI", true}, {"oui", true}, {"Oui", true}, {"YES", false}, {"1", false}, {"", false}};
  for (const auto& c : cases) {
    ProgramFolder folder;
    RunWith(folder, Section(folder, "LOG=" + c.value + "\r\n"));
    EXPECT_EQ(fs::exists(folder.Log()), c.logged) << c.value;
    EXPECT_EQ(fs::exists(folder.Trace()), c.logged) << c.value;
  }
}

TEST(Results, WithoutConfigurationNothingIsWritten) {
  ProgramFolder folder;
  fs::remove(folder.Ini());
  // The default port is COM1, a real device this test must not use: the
  // recipient is refused, so the run ends before any port is opened.
  const auto result = e2e::Run(folder.Program(), {"0812345678", "Bonjour"});
  EXPECT_EQ(result.exit_code, 0);
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.Path())) ++files;
  EXPECT_EQ(files, 1u);  // the program alone
}

TEST(Results, RefusedRecipientDeletesTheResultFilesAndWritesNothing) {
  // A recipient holding a line break would otherwise write lines of its own
  // into the result files and the log.
  const std::string recipients[] = {
      "0812345678", "06\r\n123456",
      "00\r\n01/01/2030 - 00:00:00 - Le message a \xC3\xA9t\xC3\xA9 envoy\xC3\xA9 au 0699999999"};
  for (const auto& recipient : recipients) {
    ProgramFolder folder;
    const auto ok = folder.Path() / "ok.txt", failed = folder.Path() / "erreur.txt";
    e2e::WriteFile(ok, "old");
    e2e::WriteFile(failed, "old");
    RunWith(folder, Section(folder, "FichierOK=" + ok.string() + "\r\nFichierErreur=" +
                                        failed.string() + "\r\nLOG=OUI\r\n"),
            {recipient, "x"});
    EXPECT_FALSE(fs::exists(ok)) << recipient;
    EXPECT_FALSE(fs::exists(failed)) << recipient;
    EXPECT_FALSE(fs::exists(folder.Log())) << recipient;
    EXPECT_FALSE(fs::exists(folder.Trace())) << recipient;
  }
}

TEST(Results, FailureLineLogAndTrace) {
  ProgramFolder folder;
  const auto failed = folder.Path() / "erreur.txt";
  e2e::WriteFile(folder.Log(), "earlier line\r\n");
  // The same path for both keys receives the line in either case.
  RunWith(folder, Section(folder, "FichierOK=" + failed.string() + "\r\nFichierErreur=" +
                                      failed.string() + "\r\nLOG=oui\r\n"),
          {"0033612345678", "\xC3\xA9t\xC3\xA9"});
  const std::string line = e2e::ReadFileBytes(failed);
  EXPECT_EQ(line.substr(21), " - Le message n'a pas pu \xEAtre envoy\xE9 au 0033612345678\r\n");
  EXPECT_EQ(e2e::ReadFileBytes(folder.Log()), "earlier line\r\n" + line);
  EXPECT_EQ(e2e::ReadFileBytes(folder.Trace()),
            "Connexion chez NORVALE\r\nOuverture du port ...\r\n"
            "ERREUR: Impossible d'ouvrir le port de communication\r\n\r\n");
}

TEST(Results, UnwritableResultPathsNeverStopTheProgram) {
  ProgramFolder folder;
  const std::string nowhere = (folder.Path() / "missing" / "erreur.txt").string();
  const auto result = RunWith(
      folder, Section(folder, "FichierErreur=" + nowhere + "\r\nFichierOK=" +
                                  folder.Path().string() + "\r\nLOG=OUI\r\n"));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(fs::exists(folder.Trace()));
  EXPECT_FALSE(fs::exists(nowhere));
}

TEST(Results, LogThatCannotBeWrittenLeavesTheOtherFiles) {
  // The log and the trace lie beside the program, in a folder this run may
  // not write to; the failure file lies in one it may.
  ProgramFolder folder;
  const auto open_folder = folder.Path() / "results";
  fs::create_directory(open_folder);
  fs::permissions(open_folder, fs::perms::all);
  const auto failed = open_folder / "erreur.txt";
  e2e::RunOptions options;
  if (geteuid() == 0) {
    // Permissions do not stop root: run as nobody instead.
    fs::permissions(folder.Path(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
    options.launcher = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  } else {
    fs::permissions(folder.Path(), fs::perms::owner_write, fs::perm_options::remove);
  }
  e2e::WriteFile(folder.Ini(), Section(folder, "FichierErreur=" + failed.string() + "\r\nLOG=OUI\r\n"));
  const auto result = e2e::Run(folder.Program(), {kRecipient, "Bonjour"}, options);
  fs::permissions(folder.Path(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_FALSE(fs::exists(folder.Log()));
  EXPECT_NE(e2e::ReadFileBytes(failed).find("n'a pas pu"), std::string::npos);
}

TEST(Results, FifosInPlaceOfTheLogAndTraceArePassedOver) {
  ProgramFolder folder;
  const auto failed = folder.Path() / "erreur.txt";
  ASSERT_EQ(mkfifo(folder.Log().c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(folder.Trace().c_str(), 0600), 0);
  e2e::WriteFile(folder.Ini(), Section(folder, "FichierErreur=" + failed.string() + "\r\nLOG=OUI\r\n"));
  e2e::RunOptions options;
  options.limit = std::chrono::seconds(60);  // nobody ever reads these FIFOs
  const auto result = e2e::Run(folder.Program(), {kRecipient, "Bonjour"}, options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(fs::is_fifo(folder.Log()));
  EXPECT_TRUE(fs::is_fifo(folder.Trace()));
  EXPECT_NE(e2e::ReadFileBytes(failed).find("n'a pas pu"), std::string::npos);
}

// The package's layout: the log and the trace beside the program are links to
// files in another folder, which the first run creates.
TEST(Results, LogAndTraceLinkedFromElsewhereStayLinks) {
  ProgramFolder folder;
  support::TempDir elsewhere;
  const fs::path log = elsewhere.File("ostrel.txt"), trace = elsewhere.File("ostrel.trace.txt");
  fs::create_symlink(log, folder.Log());
  fs::create_symlink(trace, folder.Trace());
  e2e::WriteFile(folder.Ini(), Section(folder, "LOG=OUI\r\n"));
  for (int run = 0; run < 2; ++run) e2e::Run(folder.Program(), {kRecipient, "Bonjour"});
  EXPECT_TRUE(fs::is_symlink(folder.Log()));
  EXPECT_TRUE(fs::is_symlink(folder.Trace()));
  EXPECT_EQ(e2e::Lines(e2e::ReadFileBytes(log)).size(), 2u);
  EXPECT_EQ(e2e::ReadFileBytes(trace),
            "Connexion chez NORVALE\r\nOuverture du port ...\r\n"
            "ERREUR: Impossible d'ouvrir le port de communication\r\n\r\n");
}

// What a folder holds, by name.
std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// A configuration that cannot be read gives the defaults: port COM1, no result
// files, no log. To reach the call without opening a device of the machine,
// the program runs with a /dev of its own, which has no /dev/ttyS0; the cause
// in its system log line names the device that the port gave.
TEST(Results, BadConfigurationFilesGiveTheDefaults) {
  std::string garbage;
  for (int i = 0; i < 200000; ++i) garbage += static_cast<char>((i * 7919) % 256);
  const std::vector<std::string> inis = {garbage, std::string(3 << 20, '['), ""};  // "": a folder
  const auto make = [](const ProgramFolder& folder, const std::string& ini) {
    fs::remove(folder.Ini());
    if (ini.empty()) {
      fs::create_directory(folder.Ini());
    } else {
      e2e::WriteFile(folder.Ini(), ini);
    }
  };
  for (const auto& ini : inis) {
    // Refused recipient: the configuration is read, no port is opened.
    ProgramFolder folder;
    make(folder, ini);
    EXPECT_EQ(e2e::Run(folder.Program(), {"0812345678", "x"}).exit_code, 0);
  }
  if (!support::PrivateDevAvailable()) {
    GTEST_SKIP() << "no private mount namespace (needs root or user namespaces): "
                    "the defaults of a call are not tried";
  }
  for (const auto& ini : inis) {
    SCOPED_TRACE(ini.empty() ? "a folder" : ini.substr(0, 8));
    ProgramFolder folder;
    make(folder, ini);
    support::TSyslogSocket syslog;
    e2e::RunOptions options;
    options.launcher = support::PrivateDevLauncher(syslog.Path());
    EXPECT_EQ(e2e::Run(folder.Program(), {kRecipient, "Bonjour"}, options).exit_code, 0);
    const auto log = syslog.Lines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("not sent: ERREUR: Impossible d'ouvrir le port de communication"),
              std::string::npos)
        << log[0];
    EXPECT_NE(log[0].find("/dev/ttyS0: "), std::string::npos) << log[0];
    EXPECT_EQ(Entries(folder.Path()), (std::set<std::string>{"ostrel", "ostrel.ini"}));
  }
}

}  // namespace
