// The diagnostic channel: what a cause may hold, the hints for a device that
// cannot be opened, and the system log's line format.
#include "platform/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <vector>

#include "platform/serial_diagnosis.h"
#include "platform/system_log.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/pty_pair.h"
#include "support/syslog_socket.h"

namespace {

TEST(DiagnosticChannel, EscapesWhatCouldDriveATerminal) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"plain /dev/ttyUSB0", "plain /dev/ttyUSB0"},
      {"r\xC3\xA9ponse \xE2\x82\xAC", "r\xC3\xA9ponse \xE2\x82\xAC"},  // UTF-8 stays
      {"a\x1b[2Jb", "a\\x1B[2Jb"},
      {"\r\n\t\x7F", "\\x0D\\x0A\\x09\\x7F"},
      {"\xC2\x9B" "31m", "\\u009B31m"},                 // C1 control introducer
      {"\xE9t\xE9", "\\xE9t\\xE9"},                     // not UTF-8
      {"\xC3", "\\xC3"},                                // cut short
      {"\xC0\xAF", "\\xC0\\xAF"},                       // overlong "/"
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},              // a surrogate
      {"already \\x1B", "already \\x1B"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeForDiagnostic(c.text), c.shown) << c.shown;
    EXPECT_EQ(EscapeForDiagnostic(c.shown), c.shown) << "escaped twice: " << c.shown;
  }
  EXPECT_EQ(Cp1252ForDiagnostic("d\xE9j\xE0 \x80\x81"), "d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC\\u0081");
}

TEST(DiagnosticChannel, EachLogKeepsItsOwnCausesEscapedAndTellsItsListener) {
  TCauseLog call, run;
  std::vector<std::string> heard;
  call.SetListener([&](const std::string& cause) { heard.push_back(cause); });
  call.Note("first\x1b[K");
  run.Note("the run's");
  call.Note("second");
  call.SetListener(nullptr);
  call.Note("third");
  EXPECT_EQ(heard, (std::vector<std::string>{"first\\x1B[K", "second"}));
  EXPECT_EQ(call.Noted(), (std::vector<std::string>{"first\\x1B[K", "second", "third"}));
  EXPECT_EQ(run.Noted(), (std::vector<std::string>{"the run's"}));
  // Causes kept from another log are neither escaped again nor heard again.
  run.SetListener([&](const std::string& cause) { heard.push_back(cause); });
  run.Keep(call.Noted());
  EXPECT_EQ(run.Noted(),
            (std::vector<std::string>{"the run's", "first\\x1B[K", "second", "third"}));
  EXPECT_EQ(heard.size(), 2u);
  call.Clear();
  EXPECT_TRUE(call.Noted().empty());
}

TEST(DiagnosticChannel, SecretsShowTwoCharactersAndTheirLengthOnly) {
  const struct {
    std::string secret, shown;
  } cases[] = {
      {"AB12CD34EF56", "AB\xE2\x80\xA6 (12 characters)"},
      {"XYZ", "X\xE2\x80\xA6 (3 characters)"},
      {"Q", "\xE2\x80\xA6 (1 character)"},
      {"", "\xE2\x80\xA6 (0 characters)"},
      {"\x1b[secret", "\\x1B[\xE2\x80\xA6 (8 characters)"},
      {"\xE9t\xE9 2027", "\xC3\xA9t\xE2\x80\xA6 (8 characters)"},  // Windows-1252 letters
  };
  for (const auto& c : cases) EXPECT_EQ(SecretForDiagnostic(c.secret), c.shown);
  EXPECT_EQ(HiddenSecret("AB12CD34EF56"), "AB\x85 (12 characters)");
}

TEST(DiagnosticChannel, SystemReasonHasTheTextAndTheName) {
  for (const auto& [error, name] : {std::pair{EACCES, " (EACCES)"}, std::pair{EBUSY, " (EBUSY)"}}) {
    const std::string reason = SystemReason(error);
    EXPECT_TRUE(reason.ends_with(name) && reason.size() > std::strlen(name)) << reason;
  }
  EXPECT_NE(SystemReason(123456).find("error 123456"), std::string::npos);
}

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
  const std::string locks =
      "1: POSIX  ADVISORY  WRITE 700 00:05:42 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF\n"
      "2: -> FLOCK  ADVISORY  WRITE 999 00:05:87 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 4321 fd:01:87 0 EOF\n"
      "garbage line\n";
  EXPECT_EQ(FlockHolder(locks, 0, 5, 87), 1234);
  EXPECT_EQ(FlockHolder(locks, 0xfd, 1, 87), 4321);
  EXPECT_EQ(FlockHolder(locks, 0, 5, 42), std::nullopt);  // a POSIX lock is not flock's
  EXPECT_EQ(FlockHolder(locks, 0, 5, 88), std::nullopt);
  EXPECT_EQ(FlockHolder("", 0, 5, 87), std::nullopt);
}

TEST(SerialDiagnosis, PresentDevicesAreTheAdaptersAndTheUartsThatAnswer) {
  namespace fs = std::filesystem;
  support::TempDir root;
  const fs::path dev = root.Path() / "dev", tty = root.Path() / "tty";
  fs::create_directories(dev / "serial" / "by-id");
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
  EXPECT_EQ(PresentSerialDevices(d, tty.string()),
            (std::vector<std::string>{d + "/serial/by-id/usb-Modem_1234-if00", d + "/ttyACM3",
                                      d + "/ttyS0", d + "/ttyUSB0"}));
  EXPECT_TRUE(PresentSerialDevices((root.Path() / "none").string(), tty.string()).empty());
}

TEST(SerialDiagnosis, OpenFailureNamesTheDeviceAndTheReason) {
  const std::string cause = OpenFailureCause("/dev/x\x1b", std::string("/dev/x\x1b"), ENOTTY, "");
  EXPECT_EQ(cause.rfind("/dev/x\\x1B: ", 0), 0u) << cause;
  EXPECT_NE(cause.find("(ENOTTY); it is no serial device"), std::string::npos) << cause;
  const std::string nothing = OpenFailureCause("COM0", std::nullopt, ENOENT, "");
  EXPECT_EQ(nothing.rfind("the port \"COM0\" names no device: COM1 is /dev/ttyS0", 0), 0u);
  const std::string held = OpenFailureCause("/dev/x", std::string("/dev/x"), EBUSY, "");
  EXPECT_NE(held.find("(EBUSY); another program has it open"), std::string::npos) << held;
}

TEST(SerialDiagnosis, ABusyHintNeverWaitsForALockFileThatIsAFifo) {
  support::TempDir root;
  const std::string fifo = root.File("LCK..x");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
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
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  TPtyPair pty;
  support::TLockHolder device(pty.Path());
  ASSERT_TRUE(device.Held());
  support::TempDir root;
  std::vector<std::unique_ptr<support::TLockHolder>> others;
  for (int i = 0; i < 200; ++i) {  // some 10 KB of /proc/locks
    others.push_back(std::make_unique<support::TLockHolder>(root.File(std::to_string(i))));
  }
  sched_setaffinity(0, sizeof(before), &before);
  const std::string held = OpenFailureCause(pty.Path(), pty.Path(), EBUSY, "");
  EXPECT_NE(held.find("(EBUSY); held by process " + std::to_string(getpid())), std::string::npos)
      << held;
}

TEST(SystemLog, LineInTheFormatOfSyslog) {
  support::TSyslogSocket socket;
  const std::string variable = socket.Variable();
  const size_t equals = variable.find('=');
  setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
  WriteSystemLog(TLogLevel::llError, "recipient 0612345678: not sent: r\xC3\xA9ponse");
  WriteSystemLog(TLogLevel::llInfo, "recipient 0612345678: sent");
  unsetenv("OSTREL_SYSLOG_SOCKET");
  const auto lines = socket.Lines();
  ASSERT_EQ(lines.size(), 2u);
  const support::TSyslogLine expected[] = {
      {11, "ostrel", getpid(), "recipient 0612345678: not sent: r\xC3\xA9ponse"},
      {14, "ostrel", getpid(), "recipient 0612345678: sent"}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(support::ParseSyslogLine(lines[i]), expected[i]) << lines[i];
  }
}

// A value is put in as it is: a "%s" inside it is no place for the next one.
TEST(Formatted, FillsEachPlaceInOrder) {
  const struct {
    std::string pattern;
    std::initializer_list<std::string> values;
    std::string formatted;
  } cases[] = {
      {"no \"%s\" within %s s", {"Id?", "20"}, "no \"Id?\" within 20 s"},
      {"%s%s, after %s",
       {"12", " (cu)", "/run/lock/LCK..ttyS0"},
       "12 (cu), after /run/lock/LCK..ttyS0"},
      {"port %s: %s", {"%s", "x"}, "port %s: x"},
      {"nothing to fill", {}, "nothing to fill"},
      {"%s and %s", {"one"}, "one and "},
  };
  for (const auto& c : cases) EXPECT_EQ(Formatted(c.pattern, c.values), c.formatted) << c.pattern;
}

}  // namespace
