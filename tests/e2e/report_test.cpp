// The report that a run leaves for other programs (OSTREL_REPORT) and the
// exit status of OSTREL_EXIT_STATUS=1, from the built program on the virtual
// modem: every outcome, at every step a call can end.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/call_harness.h"
#include "platform/system/text.h"
#include "support/files.h"
#include "support/syslog_socket.h"

namespace {

namespace fs = std::filesystem;

const std::string kRecipient = "0612345678";

// The report's lines, key by key, in order.
std::multimap<std::string, std::string> ReadReport(const fs::path& path) {
  std::multimap<std::string, std::string> keys;
  std::istringstream text(support::ReadFileBytes(path));
  for (std::string line; std::getline(text, line);) {
    const size_t equals = line.find('=');
    keys.emplace(line.substr(0, equals), equals == std::string::npos ? "" : line.substr(equals + 1));
  }
  return keys;
}

std::vector<std::string> Values(const std::multimap<std::string, std::string>& report,
                                const std::string& key) {
  std::vector<std::string> values;
  const auto [first, last] = report.equal_range(key);
  for (auto i = first; i != last; ++i) values.push_back(i->second);
  return values;
}

std::string Value(const std::multimap<std::string, std::string>& report, const std::string& key) {
  const std::vector<std::string> values = Values(report, key);
  return values.size() == 1 ? values[0] : "(" + std::to_string(values.size()) + " lines)";
}

// The result file's line as the report gives it: UTF-8, without its CR LF.
std::string ResultOf(const e2e::Call& call) {
  for (const std::string& file : {call.Ok(), call.Failed()}) {
    const std::string line = support::ReadFileBytes(file);
    if (line.size() > 2) return Cp1252ToUtf8(line.substr(0, line.size() - 2));
  }
  return "";
}

struct ReportCase {
  const char* name;
  std::vector<std::string> modem;      // the virtual modem's scenario
  std::vector<std::string> arguments;  // {} for the recipient and "Bonjour"
  std::map<std::string, std::string> settings;
  std::string outcome;
  std::string step;
  int exit_status;
  std::vector<std::string> warnings;
  std::string cause;  // a part of the first cause; "" for none at all
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class Report : public testing::TestWithParam<ReportCase> {};

TEST_P(Report, SaysTheOutcomeTheStepTheResultAndWhy) {
  const ReportCase& c = GetParam();
  e2e::Call call(c.modem);
  call.Settings = c.settings;
  const fs::path report = call.Folder().Path() / "report";
  e2e::RunOptions options;
  options.environment.insert(options.environment.end(),
                             {"OSTREL_REPORT=" + report.string(), "OSTREL_EXIT_STATUS=1"});
  const std::vector<std::string> arguments =
      c.arguments.empty() ? std::vector<std::string>{kRecipient, "Bonjour"} : c.arguments;
  const e2e::RunResult run = call.Send(arguments, options);

  EXPECT_EQ(run.exit_code, c.exit_status) << run.standard_error;
  const auto keys = ReadReport(report);
  EXPECT_EQ(Value(keys, "OUTCOME"), c.outcome);
  EXPECT_EQ(Value(keys, "STEP"), c.step);
  // Present even when nothing was written: empty for a refused command line.
  EXPECT_EQ(Value(keys, "RESULT"), ResultOf(call));
  EXPECT_EQ(Values(keys, "WARNING"), c.warnings);
  const std::vector<std::string> causes = Values(keys, "CAUSE");
  if (c.cause.empty()) {
    EXPECT_TRUE(causes.empty()) << causes[0];
  } else {
    ASSERT_FALSE(causes.empty()) << run.standard_error;
    EXPECT_NE(causes[0].find(c.cause), std::string::npos) << causes[0];
    // The same causes, in the same words, on standard error first.
    for (const std::string& cause : causes) {
      EXPECT_NE(run.standard_error.find(cause + "\n"), std::string::npos) << cause;
    }
  }
  for (const auto& [key, value] : keys) {
    EXPECT_TRUE(key == "OUTCOME" || key == "STEP" || key == "RESULT" || key == "CAUSE" ||
                key == "WARNING")
        << key;
  }
  // Only the report itself beside the program's own files: no temporary left.
  for (const auto& entry : fs::directory_iterator(call.Folder().Path())) {
    EXPECT_EQ(entry.path().filename().string().find(".report"), std::string::npos)
        << entry.path();
  }
}

const std::string kCut = "the message has 179 characters: only the first 160 are sent";

INSTANTIATE_TEST_SUITE_P(
    Steps, Report,
    testing::Values(
        ReportCase{"sent", {}, {}, {}, "sent", "done", 0, {}, ""},
        ReportCase{"cut", {}, {kRecipient, std::string(179, 'a')}, {}, "sent", "done", 0, {kCut}, ""},
        ReportCase{"euro",
                   {},
                   {kRecipient, "5 \xE2\x82\xAC"},
                   {},
                   "sent",
                   "done",
                   0,
                   {"the server's character set lacks \"\xE2\x82\xAC\": sent as \".\""},
                   ""},
        ReportCase{"command_line", {}, {"0812345678", "Bonjour"}, {}, "refused", "command-line", 2,
                   {}, "\"0812345678\": the recipient must be"},
        ReportCase{"no_message", {}, {kRecipient}, {}, "refused", "command-line", 2, {}, "no message"},
        ReportCase{"recipient_refused", {}, {"06ABCDEFGH", "bonjour"}, {}, "refused", "check", 2, {},
                   "the recipient \"06ABCDEFGH\" is refused"},
        ReportCase{"message_of_blanks", {}, {kRecipient, "   "}, {}, "refused", "check", 2, {},
                   "the message is empty"},
        ReportCase{"no_device", {}, {}, {{"Port", "/nonexistent/ttyVM"}}, "not-sent", "port", 1, {},
                   "/nonexistent/ttyVM"},
        ReportCase{"reset", {"--fail", "reset"}, {}, {}, "not-sent", "reset", 1, {},
                   "the modem answered \"ATZ ERROR\""},
        ReportCase{"init", {"--fail", "init"}, {}, {}, "not-sent", "init", 1, {}, "ERROR"},
        ReportCase{"config", {"--fail", "config"}, {}, {{"INIT", "&K3"}}, "not-sent", "config", 1,
                   {}, "ERROR"},
        ReportCase{"dial", {"--fail", "dial-busy"}, {}, {}, "not-sent", "dial", 1, {}, "BUSY"},
        ReportCase{"sync", {"--fail", "sync"}, {}, {}, "not-sent", "sync", 1, {}, "\"Id?\""},
        ReportCase{"id", {"--fail", "id"}, {}, {}, "not-sent", "id", 1, {}, "server"},
        ReportCase{"recipient", {"--fail", "recipient"}, {}, {}, "not-sent", "recipient", 1, {},
                   "server"},
        // From the first part on, the server may have the message.
        ReportCase{"part1", {"--fail", "part1"}, {}, {}, "unknown", "part1", 3, {}, "server"},
        ReportCase{"part2", {"--fail", "part2"}, {}, {}, "unknown", "part2", 3, {}, "server"}),
    [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// A run that is stopped says so too: before its job, before the first part
// (nothing sent), and after it (the server may have the message).
TEST(Report, AStoppedRunSaysWhereAndWhetherTheServerMayHaveIt) {
  const struct {
    const char* name;
    std::vector<std::string> modem;
    std::string stop_after;  // the modem's event after which SIGTERM comes; "" for the first second
    std::string outcome, step;
    int exit_status;
  } cases[] = {
      {"closed in its first second", {}, "", "not-sent", "start", 1},
      {"stopped before the first part", {"--fail", "recipient"}, "FIELD recipient", "not-sent",
       "recipient", 1},
      {"stopped after the first part", {"--fail", "part1"}, "FIELD part1", "unknown", "part1", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Call call(c.modem);
    const fs::path report = call.Folder().Path() / "report";
    e2e::RunOptions options;
    options.environment.insert(options.environment.end(),
                               {"OSTREL_REPORT=" + report.string(), "OSTREL_EXIT_STATUS=1"});
    if (c.stop_after.empty()) {
      options.signal_after_ms = 200;
    } else {
      bool stopped = false;
      options.watch = [&](pid_t child) {
        if (stopped) return;
        for (const std::string& event : call.ModemEvents()) {
          if (event.starts_with(c.stop_after)) {
            kill(child, SIGTERM);
            stopped = true;
          }
        }
      };
    }
    const e2e::RunResult run = call.Send({kRecipient, "Bonjour"}, options);
    EXPECT_EQ(run.exit_code, c.exit_status) << run.standard_error;
    const auto keys = ReadReport(report);
    EXPECT_EQ(Value(keys, "OUTCOME"), c.outcome);
    EXPECT_EQ(Value(keys, "STEP"), c.step);
    if (!c.stop_after.empty()) {
      EXPECT_EQ(Values(keys, "CAUSE"),
                std::vector<std::string>{"the call was stopped by a close request"});
    }
  }
}

// Whoever the caller, the system log line and the report are English, the
// program's French texts quoted as they are; standard error is the caller's
// language.
TEST(Report, TheSystemLogAndTheReportAreEnglishInAFrenchSession) {
  const std::vector<std::string> french = {
      "LANGUAGE=fr", "LC_ALL=C.UTF-8", std::string("OSTREL_LOCALEDIR=") + OSTREL_LOCALE_BUILD_DIR,
      "OSTREL_UI=none"};
  const struct {
    std::vector<std::string> arguments;
    std::string logged;       // the beginning of the system log line
    std::string english;      // in the line and the report's first cause
    std::string translated;   // on standard error instead
  } cases[] = {
      {{kRecipient, "Bonjour"},
       "recipient 0612345678: not sent: ERREUR: Impossible d'ouvrir le port de communication; "
       "cause: ",
       "; serial device",
       " ; p\xC3\xA9riph\xC3\xA9rique"},
      {{"06ABCDEFGH", "bonjour"},
       "recipient 06ABCDEFGH: not sent: ERREUR: Vous n'avez pas indiqu\xC3\xA9 de destinataire; "
       "cause: ",
       "the recipient \"06ABCDEFGH\" is refused",
       "le destinataire \"06ABCDEFGH\" est refus\xC3\xA9"},
      {{"0812345678", "Bonjour"},
       "command line refused: \"0812345678\": the recipient must be",
       "the recipient must be ten digits",
       "le destinataire doit compter dix chiffres"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    e2e::Call call;
    call.Settings = {{"Port", (call.Folder().Path() / "no-modem").string()}};
    support::TSyslogSocket syslog;
    const fs::path report = call.Folder().Path() / "report";
    e2e::RunOptions options;
    options.environment = french;
    options.environment.insert(options.environment.end(),
                               {syslog.Variable(), "OSTREL_REPORT=" + report.string()});
    const e2e::RunResult run = call.Send(c.arguments, options);
    EXPECT_NE(run.standard_error.find(c.translated), std::string::npos) << run.standard_error;
    EXPECT_EQ(run.standard_error.find(c.english), std::string::npos) << run.standard_error;
    const std::vector<std::string> log = syslog.Lines();
    ASSERT_EQ(log.size(), 1u);
    const auto parsed = support::ParseSyslogLine(log[0]);
    ASSERT_TRUE(parsed) << log[0];
    EXPECT_TRUE(parsed->text.starts_with(c.logged)) << parsed->text;
    EXPECT_NE(parsed->text.find(c.english), std::string::npos) << parsed->text;
    const std::vector<std::string> causes = Values(ReadReport(report), "CAUSE");
    ASSERT_FALSE(causes.empty());
    EXPECT_NE(causes[0].find(c.english), std::string::npos) << causes[0];
  }
}

// A report that cannot be written is said on standard error and in the
// system log; the exit status stays the outcome's.
TEST(Report, ARefusedReportIsSaid) {
  e2e::Call call;
  call.Settings = {{"Port", (call.Folder().Path() / "no-modem").string()}};
  const fs::path report = call.Folder().Path() / "report";
  fs::create_directory(report);
  support::TSyslogSocket syslog;
  e2e::RunOptions options;
  options.environment.insert(options.environment.end(), {syslog.Variable(),
                                                          "OSTREL_REPORT=" + report.string(),
                                                          "OSTREL_EXIT_STATUS=1"});
  const e2e::RunResult run = call.Send({kRecipient, "Bonjour"}, options);
  EXPECT_EQ(run.exit_code, 1);
  const std::string said = "report " + report.string() + " not written: ";
  EXPECT_NE(run.standard_error.find(said), std::string::npos) << run.standard_error;
  const std::vector<std::string> log = syslog.Lines();
  ASSERT_EQ(log.size(), 2u);
  const auto parsed = support::ParseSyslogLine(log[1]);
  ASSERT_TRUE(parsed) << log[1];
  EXPECT_TRUE(parsed->text.starts_with(said)) << parsed->text;
  EXPECT_TRUE(fs::is_directory(report));
}

// Asked for its help or version, the program touches no file: no report.
TEST(Report, NoneForHelpOrVersion) {
  for (const char* argument : {"--help", "-h", "--version", "-V"}) {
    e2e::ProgramFolder folder;
    const fs::path report = folder.Path() / "report";
    e2e::RunOptions options;
    options.environment.push_back("OSTREL_REPORT=" + report.string());
    EXPECT_EQ(e2e::Run(folder.Program(), {argument}, options).exit_code, 0) << argument;
    EXPECT_FALSE(fs::exists(report)) << argument;
  }
}

}  // namespace
