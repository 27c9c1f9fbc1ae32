// The diagnostic channel: what a cause may hold, and the system log's line
// format.
#include "platform/system/diagnostics.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/system/system_log.h"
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
    // A second pass changes nothing because the escapes are printable ASCII and a backslash is
    // left alone. The price is that a backslash sequence typed in the text looks the same as one
    // made by escaping.
    EXPECT_EQ(EscapeForDiagnostic(c.shown), c.shown) << "escaped twice: " << c.shown;
  }
  // 0x80 is the euro sign and stays readable; 0x81 has no character in Windows-1252, becomes the
  // C1 control U+0081 and is therefore escaped.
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
  // The listener is set before this call, so the count of two below proves that Keep does not
  // notify it.
  run.Keep(call);
  EXPECT_EQ(run.Noted(),
            (std::vector<std::string>{"the run's", "first\\x1B[K", "second", "third"}));
  EXPECT_EQ(heard.size(), 2u);
  call.Clear();
  EXPECT_TRUE(call.Noted().empty());
}

// What is shown shrinks with the secret: two characters of twelve, one of three, none of one. The
// length is counted before conversion and escaping, so the last case is 8 characters although its
// UTF-8 form takes 10 bytes.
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
  // Same rule, but the ellipsis is the single Windows-1252 byte 0x85 instead of three UTF-8 bytes.
  EXPECT_EQ(HiddenSecret("AB12CD34EF56"), "AB\x85 (12 characters)");
}

TEST(DiagnosticChannel, SystemReasonHasTheTextAndTheName) {
  for (const auto& [error, name] : {std::pair{EACCES, " (EACCES)"}, std::pair{EBUSY, " (EBUSY)"}}) {
    const std::string reason = SystemReason(error);
    // The size check makes sure that some text precedes the name; ends_with alone would accept the
    // bare name.
    EXPECT_TRUE(reason.ends_with(name) && reason.size() > std::strlen(name)) << reason;
  }
  // A number without a known errno name is still reported, as the number itself.
  EXPECT_NE(SystemReason(123456).find("error 123456"), std::string::npos);
}

TEST(SystemLog, LineInTheFormatOfSyslog) {
  support::TSyslogSocket socket;
  const std::string variable = socket.Variable();
  // The variable comes as NAME=value and setenv wants the two apart, so it is cut at the first
  // equals sign.
  const size_t equals = variable.find('=');
  setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
  WriteSystemLog(TLogLevel::llError, "recipient 0612345678: not sent: r\xC3\xA9ponse");
  WriteSystemLog(TLogLevel::llInfo, "recipient 0612345678: sent");
  unsetenv("OSTREL_SYSLOG_SOCKET");
  const auto lines = socket.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The first field is the syslog priority, facility times 8 plus severity: 1 * 8 + 3 = 11 for an
  // error, 1 * 8 + 6 = 14 for information.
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
  // A place left without a value becomes empty: one value for "%s and %s" gives "one and ".
  for (const auto& c : cases) EXPECT_EQ(Formatted(c.pattern, c.values), c.formatted) << c.pattern;
}

}  // namespace
