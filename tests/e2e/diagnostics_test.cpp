// Why a call failed, as a user sees it: on the terminal, above the progress
// line and before the result line, and in the system log (a private socket).
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "e2e/call_harness.h"
#include "platform/system/text.h"
#include "support/command_output.h"
#include "support/private_dev.h"
#include "support/syslog_socket.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kRecipient = "0612345678";
const std::string kOpenFailure = "ERREUR: Impossible d'ouvrir le port de communication";

// What a terminal shows after `written`: CR returns to the start of the
// line, LF goes to the next one, ESC [ K clears to the end of the line.
std::vector<std::string> Screen(const std::string& written) {
  std::vector<std::string> lines(1);
  size_t column = 0;
  for (size_t i = 0; i < written.size(); ++i) {
    std::string& line = lines.back();
    if (written[i] == '\r') {
      column = 0;
    } else if (written[i] == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (written.compare(i, 3, "\x1b[K") == 0) {
      line.resize(std::min(line.size(), column));
      i += 2;
    } else {
      if (column < line.size()) {
        line[column] = written[i];
      } else {
        line += written[i];
      }
      ++column;
    }
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool HasControlBytes(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The result line as the terminal shows it last: the date and time, then `outcome`.
bool IsResultLine(const std::string& line, const std::string& outcome) {
  return line.size() > 21 &&
         support::DigitsAsHashes(line.substr(0, 21)) == "##/##/#### - ##:##:##" &&
         line.substr(21) == outcome;
}
const std::string kFailureOutcome = " - Le message n'a pas pu être envoyé au 0612345678";
const std::string kSuccessOutcome = " - Le message a été envoyé au 0612345678";

// A run with standard error on a terminal and the system log on a private socket.
struct Observed {
  e2e::RunResult run;
  std::vector<std::string> screen;
  std::vector<std::string> log;
};

Observed Observe(e2e::Call& call, const std::vector<std::string>& arguments,
                 e2e::RunOptions options = {}) {
  support::TSyslogSocket syslog;
  options.terminal = true;
  std::erase_if(options.environment, [](const std::string& e) { return e.starts_with("OSTREL_UI="); });
  options.environment.push_back("OSTREL_UI=terminal");
  options.environment.push_back(syslog.Variable());
  Observed observed;
  observed.run = call.Send(arguments, options);
  observed.screen = Screen(observed.run.standard_error);
  observed.log = syslog.Lines();
  return observed;
}

// The line of `screen` that holds every one of `parts`, or "".
std::string LineWith(const std::vector<std::string>& screen, const std::vector<std::string>& parts) {
  for (const auto& line : screen) {
    if (std::all_of(parts.begin(), parts.end(),
                    [&](const std::string& part) { return line.find(part) != std::string::npos; })) {
      return line;
    }
  }
  return "";
}

// Runs the program as a user who may not use a device the test owns: as
// nobody when the test is root (the device then belongs to the group dialout,
// as serial devices do), else with the device's modes taken away. Returns
// what the hint then says.
std::string ForbidDevice(const e2e::Call& call, const std::string& device,
                         e2e::RunOptions& options) {
  if (geteuid() == 0) {
    if (const group* dialout = getgrnam("dialout"); dialout && !device.empty()) {
      chown(device.c_str(), static_cast<uid_t>(-1), dialout->gr_gid);
      chmod(device.c_str(), 0660);
    }
    fs::permissions(call.Folder().Path(), fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec);
    options.launcher = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    return "is not in it: sudo usermod -aG ";
  }
  chmod(device.c_str(), 0);
  return "which may not read and write it";
}

enum class TPort {
  kModem,
  kMissing,
  kNamesNothing,
  kControlCharacters,
  kHeld,
  kLockFile,  // the modem's port, named in another program's UUCP lock file
  kForbidden,
  kBrokenTokenStore,  // the modem's port, and a token store that cannot be parsed
};

// A store whose value is there twice: it cannot be read, and it holds tokens
// that no diagnostic may show.
const std::string kBrokenStore =
    "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\NORVALE\\NvlSms]\r\n"
    "\"Jetons\"=\"SECRET1\"\r\n\"jetons\"=\"SECRET2\"\r\n";

struct CauseCase {
  const char* name;
  std::vector<std::string> modem;  // the virtual modem's scenario
  TPort port;
  std::string failure;             // the failure notification, Windows-1252
  std::vector<std::string> cause;  // parts of the cause line, UTF-8
  bool whole = false;              // the one part is the whole line
};

void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

class Cause : public testing::TestWithParam<CauseCase> {};

// A UUCP lock file that names this test's process as the device's holder
// (the test holds the device open beside it), removed again at the end.
class TLockFile {
 public:
  explicit TLockFile(const std::string& device)
      : path_("/run/lock/LCK.." + device.substr(device.rfind('/') + 1)) {
    e2e::WriteFile(path_, std::to_string(getpid()) + "\n");
  }
  ~TLockFile() { fs::remove(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST_P(Cause, ShownOnTheTerminalAndInTheSystemLog) {
  const CauseCase& c = GetParam();
  e2e::Call call(c.modem);
  e2e::RunOptions options;
  std::vector<std::string> cause = c.cause;
  std::unique_ptr<e2e::Device> holder;
  std::unique_ptr<TLockFile> lock_file;
  const std::string missing = (call.Folder().Path() / "no-modem").string();
  switch (c.port) {
    case TPort::kModem: break;
    case TPort::kMissing: call.Settings = {{"Port", missing}}; break;
    case TPort::kNamesNothing: call.Settings = {{"Port", "LPT1"}}; break;
    case TPort::kControlCharacters: call.Settings = {{"Port", missing + "\x1b]0;x\x07"}}; break;
    case TPort::kHeld:
      holder = std::make_unique<e2e::Device>(call.Modem().DevicePath());
      ASSERT_EQ(flock(holder->Fd(), LOCK_EX | LOCK_NB), 0);
      cause.push_back("held by process " + std::to_string(getpid()));
      break;
    case TPort::kLockFile:
      // The program takes part in the convention only where it may write the folder.
      if (access("/run/lock", W_OK) != 0) GTEST_SKIP() << "/run/lock is not writable";
      // The process a lock names holds the device while it is locked: one
      // that has it not open took a dead holder's id.
      holder = std::make_unique<e2e::Device>(call.Modem().DevicePath());
      lock_file = std::make_unique<TLockFile>(call.Modem().DevicePath());
      cause.push_back("held by process " + std::to_string(getpid()) + " (");
      cause.push_back("), after its lock file " + lock_file->Path());
      break;
    case TPort::kForbidden:
      cause.push_back(ForbidDevice(call, call.Modem().DevicePath(), options));
      break;
    case TPort::kBrokenTokenStore:
      fs::create_directories(fs::path(call.ConfigHome()) / "ostrel");
      e2e::WriteFile(fs::path(call.ConfigHome()) / "ostrel" / "registry.reg", kBrokenStore);
      cause.push_back(call.ConfigHome() + "/ostrel/registry.reg");
      break;
  }
  const Observed observed = Observe(call, {kRecipient, "Bonjour"}, options);
  EXPECT_EQ(observed.run.exit_code, 0);

  const std::string line = LineWith(observed.screen, cause);
  EXPECT_FALSE(line.empty()) << observed.run.standard_error;
  if (c.whole) {
    EXPECT_EQ(line, cause[0]);
  }
  EXPECT_FALSE(HasControlBytes(line)) << line;
  ASSERT_FALSE(observed.screen.empty());
  EXPECT_TRUE(IsResultLine(observed.screen.back(), kFailureOutcome)) << observed.screen.back();

  ASSERT_EQ(observed.log.size(), 1u);
  const std::string& logged = observed.log[0];
  const auto parsed = support::ParseSyslogLine(logged);
  ASSERT_TRUE(parsed) << logged;
  EXPECT_EQ(parsed->priority, 11);
  EXPECT_EQ(parsed->ident, "ostrel");
  EXPECT_TRUE(parsed->text.starts_with("recipient 0612345678: not sent: ")) << logged;
  EXPECT_NE(logged.find(Cp1252ToUtf8(c.failure) + "; cause: "), std::string::npos) << logged;
  EXPECT_NE(logged.find(line), std::string::npos) << logged;
  EXPECT_FALSE(HasControlBytes(logged)) << logged;
  EXPECT_EQ(observed.run.standard_error.find("SECRET"), std::string::npos);
  EXPECT_EQ(logged.find("SECRET"), std::string::npos) << logged;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Cause,
    testing::Values(
        CauseCase{"missing_device",
                  {},
                  TPort::kMissing,
                  kOpenFailure,
                  {"/no-modem: ", " (ENOENT); ", "serial device"}},
        CauseCase{"name_of_no_device",
                  {},
                  TPort::kNamesNothing,
                  kOpenFailure,
                  {"the port \"LPT1\" names no device", "serial device"}},
        CauseCase{"control_characters_escaped",
                  {},
                  TPort::kControlCharacters,
                  kOpenFailure,
                  {"/no-modem\\x1B]0;x\\x07: ", "(ENOENT)"}},
        CauseCase{"held_by_another_program", {}, TPort::kHeld, kOpenFailure, {"(EBUSY); "}},
        CauseCase{"held_after_a_lock_file", {}, TPort::kLockFile, kOpenFailure, {"(EBUSY); "}},
        CauseCase{"permission_denied",
                  {},
                  TPort::kForbidden,
                  kOpenFailure,
                  {"(EACCES); the device belongs to group "}},
        CauseCase{"no_dial_tone",
                  {"--fail", "dial-nodialtone"},
                  TPort::kModem,
                  "ERREUR: Pas de tonalit\xE9",
                  {"the modem answered \"NO DIALTONE\""}},
        CauseCase{"silent_modem",
                  {"--silent"},
                  TPort::kModem,
                  "ERREUR: Impossible de r\xE9initialiser le modem",
                  {"nothing came back from the modem in time"}},
        // The modem's CONNECT is no answer of the server's: what is missing is the prompt.
        CauseCase{"server_never_prompts",
                  {"--fail", "sync"},
                  TPort::kModem,
                  "ERREUR: Synchronisation impossible",
                  {"no \"Id?\" from the server within 20 s after CONNECT"},
                  true},
        CauseCase{"token_store_unreadable",
                  {},
                  TPort::kBrokenTokenStore,
                  "ERREUR: Une erreur est apparue pendant l'envoi du message",
                  {"Token store: "}},
        CauseCase{"server_stops_answering",
                  {"--fail", "part1"},
                  TPort::kModem,
                  "ERREUR: Impossible d'envoyer le d\xE9"
                  "but du message",
                  {"nothing came back from the server in time"}}),
    [](const testing::TestParamInfo<CauseCase>& info) { return info.param.name; });

// A configuration that is missing, or a FIFO that nothing writes (reading it
// would wait for ever), gives the defaults, and the run says why.
TEST(Diagnostics, AConfigurationNotReadSaysWhatIsUsedInstead) {
  const struct {
    const char* what;
    bool fifo;
    std::string reason;
  } cases[] = {{"missing", false, "(ENOENT)"}, {"FIFO", true, "not a regular file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a configuration the port is COM1, a real device: the program
    // may only run where it cannot open it.
    e2e::Call call;
    e2e::RunOptions options;
    struct stat serial {};
    const bool exists = stat("/dev/ttyS0", &serial) == 0;
    if (geteuid() == 0) {
      if (exists && (serial.st_mode & (S_IROTH | S_IWOTH))) {
        GTEST_SKIP() << "/dev/ttyS0 is open to all";
      }
      ForbidDevice(call, "", options);
    } else if (exists && access("/dev/ttyS0", R_OK | W_OK) == 0) {
      GTEST_SKIP() << "this user may open /dev/ttyS0";
    }
    support::TSyslogSocket syslog;
    options.terminal = true;
    options.environment = {"OSTREL_UI=terminal", syslog.Variable(),
                           "XDG_CONFIG_HOME=" + call.ConfigHome()};
    options.limit = std::chrono::seconds(60);
    const std::string ini = call.Folder().Ini().string();
    fs::remove(ini);
    if (c.fifo) {
      ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0);
      fs::permissions(ini, fs::perms::all);  // whoever the program runs as may open it
    }
    const auto run = e2e::Run(call.Folder().Program(), {kRecipient, "Bonjour"}, options);
    EXPECT_EQ(run.signal, 0);
    const auto screen = Screen(run.standard_error);
    EXPECT_FALSE(LineWith(screen, {"no configuration read from " + ini + ": ", c.reason,
                                   "the defaults are used: Port COM1 (/dev/ttyS0), no result "
                                   "files, no log"})
                     .empty())
        << run.standard_error;
    EXPECT_FALSE(LineWith(screen, {"/dev/ttyS0: "}).empty()) << run.standard_error;
    const auto log = syslog.Lines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("; cause: no configuration read from " + ini), std::string::npos)
        << log[0];
  }
}

// Without /proc the program cannot tell where it lies: started by its bare
// name through PATH, argument 0 says nothing of its folder. It then reads no
// configuration and writes no log, neither beside it nor in the current
// folder, says why, and looks for no window module. The run has a mount
// namespace of its own with empty folders over /proc and /dev (so that COM1
// is no device either).
TEST(Diagnostics, WithoutProcNoFileBesideTheProgramOrInTheCurrentFolderIsUsed) {
  if (geteuid() != 0 || std::system("unshare --mount true 2>/dev/null") != 0) {
    GTEST_SKIP() << "hiding /proc from the program needs root and unshare --mount";
  }
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "without /proc, AddressSanitizer cannot tell the program's stack and "
                  "reports false overflows when an exception is thrown";
#endif
  e2e::ProgramFolder folder;
  support::TempDir current, config;
  const std::string ini = "[OSTREL]\r\nLOG=OUI\r\nFichierErreur=erreur.txt\r\n";
  e2e::WriteFile(folder.Ini(), ini);
  e2e::WriteFile(current.Path() / "ostrel.ini", ini);
  support::TSyslogSocket syslog;
  e2e::RunOptions options;
  options.terminal = true;
  options.environment = {"OSTREL_UI=window", "XDG_CONFIG_HOME=" + config.File("c")};
  // The shell keeps the last of two settings of a variable: the harness's own
  // system log socket comes after these, so this one is set in the script.
  options.launcher = {"unshare",
                      "--mount",
                      "sh",
                      "-c",
                      "mount -t tmpfs none /proc && mount -t tmpfs none /dev && cd '" +
                          current.Path().string() + "' && PATH='" + folder.Path().string() +
                          "':$PATH && shift && export '" + syslog.Variable() +
                          "' && exec ostrel \"$@\"",
                      "sh"};
  const auto run = e2e::Run(folder.Program(), {kRecipient, "Bonjour"}, options);
  EXPECT_EQ(run.exit_code, 0);
  const auto names = [](const fs::path& path) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(path)) found.insert(entry.path().filename());
    return found;
  };
  EXPECT_EQ(names(current.Path()), (std::set<std::string>{"ostrel.ini"}));
  EXPECT_EQ(names(folder.Path()), (std::set<std::string>{"ostrel", "ostrel.ini"}));
  const auto log = syslog.Lines();
  ASSERT_EQ(log.size(), 1u) << run.standard_error;
  EXPECT_NE(log[0].find("; cause: the program's own path cannot be read from /proc/self/exe: "),
            std::string::npos)
      << log[0];
  EXPECT_EQ(log[0].find("no configuration read from"), std::string::npos) << log[0];
  // Noted before the front end exists, the cause still reaches standard error.
  EXPECT_NE(run.standard_error.find("the program's own path cannot be read from /proc/self/exe: "),
            std::string::npos)
      << run.standard_error;
  if (std::string(OSTREL_WINDOW_MODULE).empty()) return;
  EXPECT_FALSE(
      LineWith(Screen(run.standard_error), {"ostrel: no window: the program's own path is unknown"})
          .empty())
      << run.standard_error;
}

TEST(Diagnostics, SuccessIsLoggedAsInformationAndEndsWithTheResultLine) {
  e2e::Call call;
  e2e::RunOptions options;
  options.environment.push_back("OSTREL_EXIT_STATUS=1");
  const Observed observed = Observe(call, {kRecipient, "Bonjour"}, options);
  EXPECT_EQ(observed.run.exit_code, 0);
  ASSERT_FALSE(observed.screen.empty());
  EXPECT_TRUE(IsResultLine(observed.screen.back(), kSuccessOutcome)) << observed.screen.back();
  // Nothing but the progress line came before it: no cause for a good call.
  for (size_t i = 0; i + 1 < observed.screen.size(); ++i) {
    EXPECT_EQ(observed.screen[i].rfind("[", 0), 0u) << observed.screen[i];
  }
  ASSERT_EQ(observed.log.size(), 1u);
  const auto parsed = support::ParseSyslogLine(observed.log[0]);
  ASSERT_TRUE(parsed) << observed.log[0];
  EXPECT_EQ(parsed->priority, 14);
  EXPECT_EQ(parsed->ident, "ostrel");
  EXPECT_EQ(parsed->text, "recipient 0612345678: sent");
}

// Without OSTREL_SYSLOG_SOCKET the line goes through syslog(3) to /dev/log:
// here a /dev of the run's own, whose /dev/log is the test's socket.
TEST(Diagnostics, TheSystemLogLineGoesThroughSyslogToDevLog) {
  if (!support::PrivateDevAvailable()) {
    GTEST_SKIP() << "no private mount namespace (needs root or user namespaces): "
                    "the line through syslog(3) itself is not tried";
  }
  support::TSyslogSocket syslog;
  e2e::ProgramFolder folder;  // its port does not exist: the call fails at once
  e2e::RunOptions options;
  options.launcher = support::PrivateDevLauncher(syslog.Path());
  pid_t pid = -1;
  options.watch = [&pid](pid_t child) { pid = child; };
  const auto run = e2e::Run(folder.Program(), {kRecipient, "Bonjour"}, options);
  EXPECT_EQ(run.exit_code, 0) << run.standard_error;
  const auto log = syslog.Lines();
  ASSERT_EQ(log.size(), 1u);
  const auto parsed = support::ParseSyslogLine(log[0]);
  ASSERT_TRUE(parsed) << log[0];
  EXPECT_EQ(parsed->priority, 11);  // user, error
  EXPECT_EQ(parsed->ident, "ostrel");
  EXPECT_EQ(parsed->pid, pid);
  EXPECT_TRUE(
      parsed->text.starts_with("recipient 0612345678: not sent: " + kOpenFailure + "; cause: "))
      << parsed->text;
}

// True when `text` holds `name` as a whole word of capitals and underscores.
bool HasName(const std::string& text, const std::string& name) {
  const auto word_byte = [](char c) {
    return std::isupper(static_cast<unsigned char>(c)) || c == '_';
  };
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const size_t end = at + name.size();
    if ((at == 0 || !word_byte(text[at - 1])) && (end == text.size() || !word_byte(text[end]))) {
      return true;
    }
  }
  return false;
}

// Every variable that --help names has its entry in the manual page too.
TEST(Diagnostics, TheManualPageDescribesTheVariablesOfTheHelp) {
  e2e::ProgramFolder folder;
  const std::string help = e2e::Run(folder.Program(), {"--help"}).standard_output;
  const std::string page = e2e::ReadFileBytes(OSTREL_SOURCE_DIR "/docs/ostrel.1.in");
  const size_t help_start = help.find("Environment:\n");
  const size_t page_start = page.find(".SH ENVIRONMENT\n");
  ASSERT_NE(help_start, std::string::npos) << help;
  ASSERT_NE(page_start, std::string::npos);
  const std::string environment =
      page.substr(page_start, page.find(".SH ", page_start + 1) - page_start);
  std::istringstream lines(help.substr(help_start, help.find("\n\n", help_start) - help_start));
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    // "  NAME[=VALUES][, NAME]...  what it does"; its next lines are indented further.
    if (!line.starts_with("  ") || line.starts_with("   ")) continue;
    std::istringstream words(line.substr(2, line.find("  ", 2) - 2));
    for (std::string word; std::getline(words >> std::ws, word, ',');) {
      names.push_back(word.substr(0, word.find('=')));
    }
  }
  EXPECT_FALSE(names.empty()) << help;
  for (const std::string& name : names) EXPECT_TRUE(HasName(environment, name)) << name;
}

const std::string kUsage = "Usage: ostrel RECIPIENT WORD... (ostrel --help tells more)";
const std::string kRecipientRule =
    "the recipient must be ten digits beginning 06 or 07, or an international number beginning 00";

// Standard error as lines, without their line ends.
std::vector<std::string> ErrorLines(const e2e::RunResult& run) {
  std::vector<std::string> lines;
  std::istringstream text(run.standard_error);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// A refused command line says why, on a pipe as on a terminal, and leaves
// its line in the system log like every run.
TEST(Diagnostics, RefusedCommandLineSaysWhyAndIsLogged) {
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> reasons;
    std::string logged;
  } cases[] = {
      {{}, {"no recipient and no message"}, "command line refused: no recipient and no message"},
      {{kRecipient}, {"no message"}, "command line refused: no message; recipient 0612345678"},
      {{"0812345678", "Bonjour"},
       {"\"0812345678\": " + kRecipientRule},
       "command line refused: \"0812345678\": " + kRecipientRule},
      {{"06 12 34 56 78", "x"},
       {"\"06 12 34 56 78\": " + kRecipientRule},
       "command line refused: \"06 12 34 56 78\": " + kRecipientRule},
      {{"0612\n45678", "x"},
       {"\"0612\\x0A45678\": the recipient holds a control character"},
       "command line refused: \"0612\\x0A45678\": the recipient holds a control character"},
      {{"0812"},
       {"\"0812\": " + kRecipientRule, "no message"},
       "command line refused: \"0812\": " + kRecipientRule + "; no message"},
      {{"--help", "me"},
       {"\"--help\": " + kRecipientRule},
       "command line refused: \"--help\": " + kRecipientRule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    std::vector<std::string> said = c.reasons;
    said.push_back(kUsage);
    e2e::Call call;
    support::TSyslogSocket syslog;
    e2e::RunOptions options;
    options.environment.push_back(syslog.Variable());
    const auto piped = call.Send(c.arguments, options);
    EXPECT_EQ(ErrorLines(piped), said) << piped.standard_error;
    EXPECT_EQ(piped.standard_output, "");
    const auto piped_log = syslog.Lines();
    ASSERT_EQ(piped_log.size(), 1u);
    const auto parsed = support::ParseSyslogLine(piped_log[0]);
    ASSERT_TRUE(parsed) << piped_log[0];
    EXPECT_EQ(parsed->priority, 11);
    EXPECT_EQ(parsed->text, c.logged);

    const Observed observed = Observe(call, c.arguments);
    EXPECT_EQ(observed.screen, said) << observed.run.standard_error;
    ASSERT_EQ(observed.log.size(), 1u);
    EXPECT_EQ(support::ParseSyslogLine(observed.log[0])->text, c.logged);
  }
}

// A run whose application cannot be made (no descriptor left for its timer:
// standard input, output and error hold three, its wake-up the fourth) says
// why on standard error and leaves its line in the system log; its exit
// status is what it always is.
TEST(Diagnostics, ARunThatCannotStartSaysWhyAndIsLogged) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors past the limit (a pipe to "
                  "probe memory) and report false errors without them";
#endif
  e2e::ProgramFolder folder;
  support::TSyslogSocket syslog;
  e2e::RunOptions options;
  // The shell keeps the last of two settings of a variable, and the harness's
  // own system log socket comes last: this one is set in the script. Below
  // the limit only descriptors 0 to 3 count, so whatever the test runner
  // left open as 3 is closed.
  options.launcher = {
      "sh", "-c",
      "export '" + syslog.Variable() + "' && exec prlimit --nofile=4:4 -- \"$@\" </dev/null 3>&-",
      "sh"};
  const auto run = e2e::Run(folder.Program(), {kRecipient, "Bonjour"}, options);
  EXPECT_EQ(run.exit_code, 0);
  const std::string stopped = "the program stopped: Too many open files (EMFILE)";
  EXPECT_EQ(run.standard_error, stopped + "\n");
  const auto log = syslog.Lines();
  ASSERT_EQ(log.size(), 1u);
  const auto parsed = support::ParseSyslogLine(log[0]);
  ASSERT_TRUE(parsed) << log[0];
  EXPECT_EQ(parsed->priority, 11);
  EXPECT_EQ(parsed->text, "recipient 0612345678: not sent; cause: " + stopped);
}

// Run from a script or cron, a failed call says why and how it ended on
// standard error; a call that went well writes nothing there.
TEST(Diagnostics, OnAPipeOnlyAFailedCallSpeaks) {
  for (const char* ui : {"OSTREL_UI=none", "OSTREL_UI=terminal"}) {
    for (const bool fails : {true, false}) {
      SCOPED_TRACE(std::string(ui) + (fails ? " failing" : " sent"));
      e2e::Call call;
      if (fails) call.Settings = {{"Port", (call.Folder().Path() / "no-modem").string()}};
      e2e::RunOptions options;
      options.environment = {ui};
      const auto run = call.Send({kRecipient, "Bonjour"}, options);
      EXPECT_EQ(run.exit_code, 0);
      const std::vector<std::string> lines = ErrorLines(run);
      if (!fails) {
        EXPECT_EQ(run.standard_error, "");
        continue;
      }
      ASSERT_EQ(lines.size(), 2u) << run.standard_error;
      EXPECT_FALSE(LineWith({lines[0]}, {"/no-modem: ", "(ENOENT)"}).empty()) << lines[0];
      EXPECT_TRUE(IsResultLine(lines[1], kFailureOutcome)) << lines[1];
      EXPECT_EQ(run.standard_error.find('\r'), std::string::npos);
      EXPECT_EQ(run.standard_error.find('\x1b'), std::string::npos);
    }
  }
}

// What the server's set cannot carry is said before the call, and the call
// sends the message as it always has.
TEST(Diagnostics, ChangedMessageIsWarnedAboutAndSentAsBefore) {
  const std::string long_text(200, 'a');
  const struct {
    std::string message;  // UTF-8, as typed
    std::vector<std::string> warnings;
    std::string sent;  // the message's fields as the modem received them
  } cases[] = {
      {"Bonjour", {}, "Bonjour" + e2e::kEnvoi},
      {"5 \xE2\x82\xAC \xC5\x93uvre [x] \xC5\x93",
       {"the server's character set lacks \"\xE2\x82\xAC\", \"\xC5\x93\", \"[\", \"]\": sent as "
        "\".\""},
       "5 . .uvre .x. ." + e2e::kEnvoi},
      {long_text,
       {"the message has 200 characters: only the first 160 are sent"},
       std::string(80, 'a') + e2e::kEnvoi + std::string(80, 'a') + e2e::kEnvoi},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    e2e::Call call;
    const auto run = call.Send({kRecipient, c.message});
    EXPECT_EQ(ErrorLines(run), c.warnings) << run.standard_error;
    EXPECT_NE(call.Received().find(kRecipient + e2e::kEnvoi + c.sent), std::string::npos)
        << call.Received();
    EXPECT_EQ(call.Trace(), e2e::SuccessTrace(kRecipient));
  }
}

// Diagnostics follow the user's language; the system's own texts (status,
// trace, result files and line) stay the same bytes in every language.
TEST(Diagnostics, FrenchCatalogueChosenByTheLanguage) {
  support::TempDir locales;
  CommandOutput("localedef -i fr_FR -f UTF-8 '" + locales.File("fr_FR.UTF-8") + "' 2>/dev/null");
  const bool french_locale = fs::exists(locales.Path() / "fr_FR.UTF-8" / "LC_MESSAGES");
  const std::string catalogues = std::string("OSTREL_LOCALEDIR=") + OSTREL_LOCALE_BUILD_DIR;
  const struct {
    const char* name;
    std::vector<std::string> environment;
    bool french;
  } rows[] = {
      {"LANGUAGE=fr", {"LANGUAGE=fr", "LC_ALL=C.UTF-8"}, true},
      {"LC_MESSAGES=fr_FR.UTF-8",
       {"LANGUAGE=", "LC_ALL=", "LANG=", "LC_MESSAGES=fr_FR.UTF-8",
        "LOCPATH=" + locales.Path().string()},
       true},
      {"C.UTF-8", {"LANGUAGE=", "LC_ALL=C.UTF-8"}, false},
      // gettext's rule: the C locale is English whatever LANGUAGE says.
      {"LANGUAGE=fr in the C locale", {"LANGUAGE=fr", "LC_ALL=C"}, false},
  };
  const std::vector<std::string> refused_fr = {
      "\"0812345678\": le destinataire doit compter dix chiffres commen\xC3\xA7"
      "ant par 06 ou 07, ou "
      "\xC3\xAAtre un num\xC3\xA9ro international commen\xC3\xA7"
      "ant par 00",
      "Usage : ostrel DESTINATAIRE MOT... (ostrel --help en dit plus)"};
  const std::vector<std::string> refused_en = {"\"0812345678\": " + kRecipientRule, kUsage};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.environment.back().starts_with("LOCPATH=") && !french_locale) {
      ADD_FAILURE() << "no fr_FR.UTF-8 locale could be generated (Debian package locales)";
      continue;
    }
    e2e::RunOptions options;
    options.environment = row.environment;
    options.environment.insert(options.environment.end(), {"OSTREL_UI=none", catalogues});
    e2e::Call call;
    const auto refused = call.Send({"0812345678", "Bonjour"}, options);
    EXPECT_EQ(ErrorLines(refused), row.french ? refused_fr : refused_en);

    call.Settings = {{"Port", (call.Folder().Path() / "no-modem").string()}};
    const auto failed = call.Send({kRecipient, "Bonjour"}, options);
    const std::vector<std::string> lines = ErrorLines(failed);
    ASSERT_EQ(lines.size(), 2u) << failed.standard_error;
    EXPECT_NE(lines[0].find(row.french ? " ; p\xC3\xA9riph\xC3\xA9rique" : "; serial device"),
              std::string::npos)
        << lines[0];
    EXPECT_TRUE(IsResultLine(lines[1], kFailureOutcome)) << lines[1];
    EXPECT_EQ(call.Trace(), (std::vector<std::string>{
                                "Connexion chez NORVALE", "Ouverture du port ...",
                                "ERREUR: Impossible d'ouvrir le port de communication", ""}));
    const std::string result = e2e::ReadFileBytes(call.Failed());
    ASSERT_GT(result.size(), 21u);
    EXPECT_EQ(support::DigitsAsHashes(result.substr(0, 21)), "##/##/#### - ##:##:##");
    EXPECT_EQ(result.substr(21), " - Le message n'a pas pu \xEAtre envoy\xE9 au 0612345678\r\n");

    // The token store's own texts too; the notifications stay as they are.
    call.Settings.clear();
    const fs::path store = fs::path(call.ConfigHome()) / "ostrel" / "registry.reg";
    fs::create_directories(store.parent_path());
    e2e::WriteFile(store, "not a registry file\r\n");
    const auto stopped = call.Send({kRecipient, "Bonjour"}, options);
    const std::vector<std::string> stopped_lines = ErrorLines(stopped);
    ASSERT_EQ(stopped_lines.size(), 2u) << stopped.standard_error;
    EXPECT_EQ(stopped_lines[0], row.french
                                    ? "R\xC3\xA9serve de jetons : Registre : " + store.string() +
                                          " n'est pas un fichier REGEDIT4 bien form\xC3\xA9"
                                    : "Token store: Registry: " + store.string() +
                                          " is not a well-formed REGEDIT4 file");
    const std::vector<std::string> trace = call.Trace();
    EXPECT_NE(std::find(trace.begin(), trace.end(),
                        "ERREUR: Une erreur est apparue pendant l'envoi du message"),
              trace.end());
  }
}

// --help and --version answer and end: no wait for the job, so the result
// files of an earlier run are still there, and no log is begun.
TEST(Diagnostics, HelpAndVersionAnswerAtOnceTouchingNoFile) {
  const struct {
    std::string argument;
    std::vector<std::string> printed;  // parts of standard output
  } cases[] = {
      {"--help", {"Usage: ostrel RECIPIENT WORD...\n", "OSTREL_EXIT_STATUS=1", "OSTREL_UI=",
                  "XDG_CONFIG_HOME", "DISPLAY", "registry.reg", "/ostrel.ini\n"}},
      {"-h", {"Usage: ostrel RECIPIENT WORD...\n"}},
      {"--version", {"ostrel " OSTREL_PROJECT_VERSION "\n"}},
      {"-V", {"ostrel " OSTREL_PROJECT_VERSION "\n"}},
  };
  for (const auto& c : cases) {
    for (const char* status : {"OSTREL_EXIT_STATUS=0", "OSTREL_EXIT_STATUS=1"}) {
      e2e::Call call;
      e2e::WriteFile(call.Ok(), "from an earlier run");
      e2e::WriteFile(call.Failed(), "from an earlier run");
      e2e::RunOptions options;
      options.environment.push_back(status);
      const auto result = call.Send({c.argument}, options);
      for (const auto& part : c.printed) {
        EXPECT_NE(result.standard_output.find(part), std::string::npos) << c.argument << ": " << part;
      }
      if (c.argument == "--version" || c.argument == "-V") {
        EXPECT_EQ(result.standard_output, c.printed[0]);
      }
      EXPECT_EQ(result.standard_error, "") << c.argument;
      EXPECT_EQ(result.exit_code, 0) << c.argument << " " << status;
      // The job's timer runs a second; an answer at once ends well before it.
      EXPECT_LT(result.elapsed - result.stalled, 900ms) << c.argument;
      EXPECT_TRUE(fs::exists(call.Ok())) << c.argument;
      EXPECT_TRUE(fs::exists(call.Failed())) << c.argument;
      EXPECT_FALSE(fs::exists(call.Folder().Log())) << c.argument;
      EXPECT_FALSE(fs::exists(call.Folder().Trace())) << c.argument;
    }
  }
}

// Closed during its first second, a run never reaches its job; what the
// command line alone says still gives the opted-in status.
TEST(Diagnostics, ExitStatusOfARunClosedDuringItsFirstSecond) {
  const struct {
    std::vector<std::string> arguments;
    int opted_in;
  } cases[] = {
      {{kRecipient, "Bonjour"}, 1},
      {{"0812345678", "Bonjour"}, 2},
  };
  for (const auto& c : cases) {
    e2e::Call call;
    e2e::RunOptions options;
    options.environment.push_back("OSTREL_EXIT_STATUS=1");
    options.signal_after_ms = 200;
    options.signal = SIGTERM;
    EXPECT_EQ(call.Send(c.arguments, options).exit_code, c.opted_in) << c.arguments[0];
  }
}

TEST(Diagnostics, ExitStatusOnlyWhenAskedFor) {
  const struct {
    std::vector<std::string> arguments;
    std::string port;  // "" for the modem
    int opted_in;
  } cases[] = {
      {{kRecipient, "Bonjour"}, "missing", 1},
      {{"0812345678", "Bonjour"}, "", 2},
      {{kRecipient}, "", 2},
      {{}, "", 2},
  };
  for (const auto& c : cases) {
    for (const char* setting : {"", "OSTREL_EXIT_STATUS=1", "OSTREL_EXIT_STATUS=0",
                                "OSTREL_EXIT_STATUS=yes"}) {
      e2e::Call call;
      if (!c.port.empty()) call.Settings = {{"Port", (call.Folder().Path() / c.port).string()}};
      e2e::RunOptions options;
      if (*setting) options.environment.push_back(setting);
      const int expected = std::string(setting) == "OSTREL_EXIT_STATUS=1" ? c.opted_in : 0;
      EXPECT_EQ(call.Send(c.arguments, options).exit_code, expected)
          << setting << " with " << c.arguments.size() << " arguments";
    }
  }
}

}  // namespace
