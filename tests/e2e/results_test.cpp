// The configuration file and the result files, through the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "e2e/call_harness.h"
#include "support/command_output.h"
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

// The result line holds the user's separators only where they are one ASCII
// byte with no more text after it: Japanese settings write a year sign and an
// hour sign, three bytes each in UTF-8 ("%Y<U5E74>%m<U6708>%d<U65E5>",
// "%H<U6642>%M<U5206>%S<U79D2>"); Slovenian ones a point and a blank.
TEST(Results, DateSeparatorsOfTheUsersLocaleOnlyWhereTheyAreOneAsciiByte) {
  const struct {
    std::string locale;  // a source in /usr/share/i18n/locales, generated as UTF-8; "C" as it is
    std::string date_and_time;
  } cases[] = {
      {"C", "##/##/#### - ##:##:##"},
      {"fi_FI", "##.##.#### - ##.##.##"},  // "%d.%m.%Y", "%H.%M.%S"
      {"ja_JP", "##/##/#### - ##:##:##"},
      {"sl_SI", "##/##/#### - ##:##:##"},  // "%d. %m. %Y": a blank follows the point, "%T"
  };
  support::TempDir locales;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    std::string name = c.locale;
    if (name != "C") {
      name += ".UTF-8";
      CommandOutput("localedef -i " + c.locale + " -f UTF-8 '" + locales.File(name) +
                    "' 2>/dev/null");
      if (!fs::exists(locales.File(name))) {
        GTEST_SKIP() << "no " << name << " locale could be generated (Debian package locales)";
      }
    }
    ProgramFolder folder;
    const auto failed = folder.Path() / "erreur.txt";
    e2e::WriteFile(folder.Ini(), Section(folder, "FichierErreur=" + failed.string() + "\r\n"));
    e2e::RunOptions options;
    options.environment.insert(options.environment.end(),
                               {"LC_ALL=" + name, "LOCPATH=" + locales.Path().string()});
    e2e::Run(folder.Program(), {kRecipient, "Bonjour"}, options);
    const std::string line = e2e::ReadFileBytes(failed);
    EXPECT_EQ(support::DigitsAsHashes(line.substr(0, 21)), c.date_and_time) << line;
    EXPECT_EQ(line.substr(21, 3), " - ") << line;
  }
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
// files that the package makes in another folder. Once those are gone, no run
// makes them through the links, and each run says so.
TEST(Results, LogAndTraceLinkedFromElsewhereStayLinks) {
  ProgramFolder folder;
  support::TempDir elsewhere;
  const fs::path log = elsewhere.File("ostrel.txt"), trace = elsewhere.File("ostrel.trace.txt");
  e2e::WriteFile(log, "");
  e2e::WriteFile(trace, "");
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

  fs::remove(log);
  fs::remove(trace);
  e2e::RunOptions on_terminal;
  on_terminal.terminal = true;  // where the causes are shown
  const auto result = e2e::Run(folder.Program(), {kRecipient, "Bonjour"}, on_terminal);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(trace));
  for (const auto& path : {folder.Log(), folder.Trace()}) {
    EXPECT_NE(result.standard_error.find(path.string() + " not written: a link to a missing file"),
              std::string::npos)
        << result.standard_error;
  }
}

// A log folder that a group may write, as the package makes it (setgid,
// sticky, not world-writable): user A's links there must not choose what
// user B's run writes or deletes; the links of B and of the folder's owner
// are followed.
TEST(Results, AnotherUsersLinksInASharedLogFolderAreNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as two other users";
  constexpr uid_t kUserA = 61001, kUserB = 61002;
  constexpr gid_t kGroup = 61000;
  ProgramFolder folder;
  support::TempDir shared, home;
  fs::permissions(folder.Path(), fs::perms(0755));
  ASSERT_EQ(chown(shared.Path().c_str(), 0, kGroup), 0);
  fs::permissions(shared.Path(), fs::perms(03775));
  ASSERT_EQ(chown(home.Path().c_str(), kUserB, kGroup), 0);
  fs::permissions(home.Path(), fs::perms(0755));
  const fs::path result = shared.File("resultat.txt");
  fs::create_symlink(shared.File("ostrel.txt"), folder.Log());
  fs::create_symlink(shared.File("ostrel.trace.txt"), folder.Trace());
  e2e::WriteFile(folder.Ini(), Section(folder, "LOG=OUI\r\nFichierErreur=" + result.string() +
                                                   "\r\nFichierOK=" + result.string() + "\r\n"));
  e2e::RunOptions options;
  options.environment.push_back("HOME=" + home.Path().string());
  options.environment.push_back("XDG_CONFIG_HOME=" + home.File("config"));
  options.terminal = true;  // where the causes are shown
  options.launcher = {"setpriv", "--reuid=" + std::to_string(kUserB),
                      "--regid=" + std::to_string(kGroup), "--clear-groups"};

  // The result file is deleted at the start, but nobody may remove another's
  // name from a sticky folder: only B's own link goes (as a link), and the
  // failure line is then written in its place.
  const struct {
    std::string what;
    uid_t link_owner;
    bool followed;
    bool result_link_stays;
  } cases[] = {{"user A's links", kUserA, false, true},
               {"the caller's links", kUserB, true, false},
               {"the folder owner's links", 0, true, true}};
  const std::string names[] = {"ostrel.txt", "ostrel.trace.txt", "resultat.txt"};
  for (const auto& c : cases) {
    for (const auto& name : names) {
      const fs::path target = home.File(name + ".target");
      e2e::WriteFile(target, "B's own\n");
      ASSERT_EQ(chown(target.c_str(), kUserB, kGroup), 0);
      fs::permissions(target, fs::perms(0600));
      fs::create_symlink(target, shared.File(name));
      ASSERT_EQ(lchown(shared.File(name).c_str(), c.link_owner, kGroup), 0);
    }
    const auto run = e2e::Run(folder.Program(), {kRecipient, "Bonjour"}, options);
    for (const auto& name : {"ostrel.txt", "ostrel.trace.txt"}) {
      EXPECT_EQ(e2e::ReadFileBytes(home.File(std::string(name) + ".target")) != "B's own\n",
                c.followed)
          << c.what << ": " << name;
    }
    EXPECT_EQ(fs::is_symlink(result), c.result_link_stays) << c.what;
    const bool result_followed = c.followed && c.result_link_stays;
    EXPECT_EQ(e2e::ReadFileBytes(home.File("resultat.txt.target")) != "B's own\n", result_followed)
        << c.what;
    EXPECT_EQ(e2e::ReadFileBytes(result).find("n'a pas pu") != std::string::npos, c.followed)
        << c.what;
    const bool noted = run.standard_error.find("not followed") != std::string::npos;
    EXPECT_EQ(noted, !c.followed) << c.what << ": " << run.standard_error;
    for (const auto& name : names) {
      fs::remove(shared.File(name));
      fs::remove(home.File(name + ".target"));
    }
  }
}

// Paths in the configuration are Windows-1252 text, like every value; the
// file system spells the same letters in UTF-8. A value written in UTF-8 is
// the system's name already.
TEST(Results, ResultPathsNameTheFoldersThatSpellTheirLetters) {
  ProgramFolder folder;
  fs::create_directory(folder.Path() / "r\xC3\xA9sultats");
  const std::string spellings[] = {"r\xE9sultats", "r\xC3\xA9sultats"};
  for (const auto& spelling : spellings) {
    const std::string value = folder.Path().string() + "/" + spelling + "/erreur.txt";
    RunWith(folder, Section(folder, "FichierErreur=" + value + "\r\n"));
    const fs::path written = folder.Path() / "r\xC3\xA9sultats" / "erreur.txt";
    EXPECT_NE(e2e::ReadFileBytes(written).find("n'a pas pu"), std::string::npos) << spelling;
    fs::remove(written);
  }
}

// The program's own path, read from the system in UTF-8, is text inside and
// the system's name again where it is used: its files are found beside it,
// and shown with their letters. A letter Windows-1252 lacks keeps the name as
// it is.
TEST(Results, AProgramInAFolderOfLettersOutsideAsciiFindsItsFiles) {
  support::TempDir top;
  const std::string folders[] = {"\xC3\xA9t\xC3\xA9",
                                 "\xC5\x81\xC3\xB3"
                                 "d\xC5\xBA"};  // été, Łódź
  for (const auto& name : folders) {
    const fs::path folder = top.Path() / name;
    fs::create_directory(folder);
    const fs::path program = folder / "ostrel";
    fs::copy_file(OSTREL_BINARY, program);
    e2e::WriteFile(folder / "ostrel.ini",
                   "[OSTREL]\r\nPort=" + (folder / "no-modem").string() + "\r\nLOG=OUI\r\n");
    const auto help = e2e::Run(program, {"--help"});
    EXPECT_NE(help.standard_output.find((folder / "ostrel.ini").string() + "\n"), std::string::npos)
        << help.standard_output;
    e2e::Run(program, {kRecipient, "Bonjour"});
    EXPECT_EQ(e2e::Lines(e2e::ReadFileBytes(folder / "ostrel.txt")).size(), 1u) << name;
    EXPECT_TRUE(fs::exists(folder / "ostrel.trace.txt")) << name;
  }
}

// OSTREL_INI names the configuration of one run; its log and trace lie
// beside it, and the files beside the program stay untouched.
TEST(Results, ConfigurationNamedByTheEnvironment) {
  ProgramFolder folder;
  support::TempDir elsewhere;
  const fs::path ini = elsewhere.File("call.ini"), failed = elsewhere.File("erreur.txt");
  e2e::WriteFile(folder.Ini(), Section(folder, "LOG=OUI\r\n"));
  e2e::WriteFile(ini, Section(folder, "FichierErreur=" + failed.string() + "\r\nLOG=OUI\r\n"));
  e2e::RunOptions options;
  options.environment.push_back("OSTREL_INI=" + ini.string());
  EXPECT_EQ(e2e::Run(folder.Program(), {kRecipient, "Bonjour"}, options).exit_code, 0);
  EXPECT_NE(e2e::ReadFileBytes(failed).find("n'a pas pu"), std::string::npos);
  EXPECT_EQ(e2e::Lines(e2e::ReadFileBytes(elsewhere.File("call.txt"))).size(), 1u);
  EXPECT_TRUE(fs::exists(elsewhere.File("call.trace.txt")));
  EXPECT_FALSE(fs::exists(folder.Log()));
  EXPECT_FALSE(fs::exists(folder.Trace()));

  // Unset, the configuration beside the program is read again.
  EXPECT_EQ(e2e::Run(folder.Program(), {kRecipient, "Bonjour"}).exit_code, 0);
  EXPECT_TRUE(fs::exists(folder.Log()));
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
