// The virtual modem, driven over its pseudo-terminal as the sender would drive it.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>

#include "support/capabilities.h"
#include "support/vmodem_harness.h"

namespace {

using e2e::Clock;
using e2e::Device;
using e2e::LogEvents;
using e2e::ReadFileBytes;
using e2e::Vmodem;

const std::string kEnvoi = "\x13\x41";
const std::string kDial = "ATDT0899700700,,,,#\r";

bool Exited(std::optional<int> status, int code = 0) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

/// A test name from option words: letters and digits, the rest as one "_".
std::string NameOf(const std::vector<std::string>& words) {
  std::string name;
  for (const std::string& word : words) {
    for (const char c : word) {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        name += c;
      } else if (!name.empty() && name.back() != '_') {
        name += '_';
      }
    }
    if (!name.empty() && name.back() != '_') name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name.empty() ? "plain" : name;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class VmodemTest : public ::testing::Test {
 protected:
  /// Starts the modem with its log and record in the test's folder.
  Vmodem& Start(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--log", LogPath(), "--record", RecordPath(), "--lifetime", "60"});
    modem_ = std::make_unique<Vmodem>(arguments);
    EXPECT_FALSE(modem_->DevicePath().empty()) << "no device path on the first line";
    return *modem_;
  }

  /// Resets and initialises the modem and dials; true on CONNECT.
  static bool Connect(Device& device, std::string& received) {
    device.Write("ATZ\r");
    if (!device.Await(received, 0, "OK\r\n")) return false;
    received.clear();
    device.Write("ATE0Q0X4&C1&D2\r");
    if (!device.Await(received, 0, "OK\r\n")) return false;
    received.clear();
    device.Write(kDial);
    return device.Await(received, 0, "CONNECT 1200\r\n").has_value();
  }

  std::string LogPath() const { return folder_.File("vmodem.log"); }
  std::string RecordPath() const { return folder_.File("vmodem.rec"); }

  e2e::TempDir folder_;
  std::unique_ptr<Vmodem> modem_;
};

TEST_F(VmodemTest, EchoesUntilE0AndAnswersEveryLineVerbosely) {
  Device device(Start({}).DevicePath());
  ASSERT_TRUE(device.IsOpen());
  const struct {
    const char* command;
    const char* answer;
  } rows[] = {
      {"ATZ\r", "ATZ\r\r\nOK\r\n"},
      {"ATE0Q0X4&C1&D2\r", "ATE0Q0X4&C1&D2\r\r\nOK\r\n"},  // E0 takes effect after its own line
      {"AT&K3\r", "\r\nOK\r\n"},
      {"at&k3\r", "\r\nOK\r\n"},
      {"AT\r", "\r\nOK\r\n"},
      {"\r", ""},
      {"hello\r", "\r\nERROR\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    device.Write(row.command);
    const std::string expected = row.answer;
    EXPECT_EQ(expected.empty() ? device.ReadFor(300) : device.ReadUntil(expected), expected);
  }
}

// Dial results: one row per scenario; after a failed dial the modem is back in
// command mode.
struct DialCase {
  const char* failure;  // empty: the default scenario
  const char* answer;   // empty: no answer at all
};

void PrintTo(const DialCase& row, std::ostream* out) { *out << NameOf({row.failure}); }

class DialResults : public VmodemTest, public ::testing::WithParamInterface<DialCase> {};

TEST_P(DialResults, AnswerTheDialAsTheScenarioSays) {
  const DialCase& row = GetParam();
  std::vector<std::string> arguments;
  if (*row.failure) arguments = {"--fail", row.failure};
  Device device(Start(arguments).DevicePath());
  device.Write("ATE0\r");
  ASSERT_EQ(device.ReadUntil("OK\r\n"), "ATE0\r\r\nOK\r\n");
  device.Write(kDial);
  const std::string answer = row.answer;
  if (answer.empty()) {
    EXPECT_EQ(device.ReadFor(1500), "");
  } else {
    EXPECT_TRUE(device.ReadUntil(answer).starts_with(answer));
  }
  if (answer.empty() || answer.starts_with("\r\nCONNECT")) return;
  device.Write("AT\r");
  EXPECT_EQ(device.ReadUntil("\r\nOK\r\n"), "\r\nOK\r\n");
  EXPECT_TRUE(Contains(LogEvents(LogPath()), "COMMAND dial " + kDial.substr(0, kDial.size() - 1)));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DialResults,
                         ::testing::Values(DialCase{"", "\r\nCONNECT 1200\r\n"},
                                           DialCase{"dial-busy", "\r\nBUSY\r\n"},
                                           DialCase{"dial-nodialtone", "\r\nNO DIALTONE\r\n"},
                                           DialCase{"dial-nocarrier", "\r\nNO CARRIER\r\n"},
                                           DialCase{"dial-error", "\r\nERROR\r\n"},
                                           DialCase{"dial-voice", "\r\nVOICE\r\n"},
                                           DialCase{"dial-silent", ""}),
                         [](const auto& info) { return NameOf({info.param.failure}); });

// Failures of the command steps: ERROR instead of OK, or nothing at all.
struct CommandFailureCase {
  std::vector<std::string> arguments;
  const char* command;
  const char* answer;
};

void PrintTo(const CommandFailureCase& row, std::ostream* out) { *out << NameOf(row.arguments); }

class CommandFailures : public VmodemTest, public ::testing::WithParamInterface<CommandFailureCase> {};

TEST_P(CommandFailures, AnswerErrorOrNothing) {
  const CommandFailureCase& row = GetParam();
  Device device(Start(row.arguments).DevicePath());
  device.Write(row.command);
  const std::string expected = row.answer;
  EXPECT_EQ(expected.empty() ? device.ReadFor(1000) : device.ReadUntil(expected), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CommandFailures,
    ::testing::Values(CommandFailureCase{{"--fail", "reset"}, "ATZ\r", "ATZ\r\r\nERROR\r\n"},
                      CommandFailureCase{{"--fail", "init"}, "ATE0Q0X4&C1&D2\r", "ATE0Q0X4&C1&D2\r\r\nERROR\r\n"},
                      CommandFailureCase{{"--fail", "config"}, "AT&K3\r", "AT&K3\r\r\nERROR\r\n"},
                      CommandFailureCase{{"--silent"}, "ATZ\rATDT0140700700\r", ""}),
    [](const auto& info) { return NameOf(info.param.arguments); });

TEST_F(VmodemTest, PlaysTheServerDialogueAndRecordsEverything) {
  Vmodem& modem = Start({"--token", "T1", "--expect-id", "SMS2"});
  Device device(modem.DevicePath());
  std::string sent;
  const auto exchange = [&](const std::string& bytes, const std::string& last) {
    sent += bytes;
    device.Write(bytes);
    return device.ReadUntil(last);
  };
  EXPECT_EQ(exchange("ATZ\r", "OK\r\n"), "ATZ\r\r\nOK\r\n");
  EXPECT_EQ(exchange("ATE0Q0X4&C1&D2\r", "OK\r\n"), "ATE0Q0X4&C1&D2\r\r\nOK\r\n");
  EXPECT_EQ(exchange(kDial, "Id?"), "\r\nCONNECT 1200\r\n\r\nId?");
  EXPECT_EQ(exchange("SMS2" + kEnvoi, "numero?"), "\r\nnumero?");
  EXPECT_EQ(exchange("0612345678" + kEnvoi, "message?"), "\r\nmessage?");
  // The first part as the sender writes it: "é" as the accent sequence 19 42 then e.
  EXPECT_EQ(exchange("Un \x19\x42" "et\x19\x42" "e \\o/" + kEnvoi, "suite?"), "\r\n<T1>\r\nsuite?");
  EXPECT_EQ(exchange(kEnvoi, "numero?"), "\r\nnumero?");
  device.Close();

  EXPECT_TRUE(Exited(modem.Process().WaitExit(10000)));
  EXPECT_EQ(ReadFileBytes(RecordPath()), sent);
  const std::vector<std::string> expected = {
      "START " + modem.DevicePath(),
      "OPEN",
      "COMMAND reset ATZ",
      "RESULT OK",
      "COMMAND init ATE0Q0X4&C1&D2",
      "RESULT OK",
      "COMMAND dial ATDT0899700700,,,,#",
      "RESULT CONNECT 1200",
      "PROMPT Id?",
      "FIELD id SMS2",
      "PROMPT numero?",
      "FIELD recipient 0612345678",
      "PROMPT message?",
      "FIELD part1 Un \\x19Bet\\x19Be \\\\o/",
      "TOKEN T1",
      "PROMPT suite?",
      "FIELD part2 ",
      "PROMPT numero?",
      "HANGUP",
      "EXIT calls",
  };
  EXPECT_EQ(LogEvents(LogPath()), expected);
}

TEST_F(VmodemTest, LogTimesAreMicrosecondsSinceStartInOrder) {
  const auto started = Clock::now();
  Vmodem& modem = Start({"--answer-delay", "400"});
  Device device(modem.DevicePath());
  device.Write("ATZ\r");
  device.ReadUntil("OK\r\n");
  device.Close();
  ASSERT_TRUE(Exited(modem.Process().WaitExit(10000)));
  std::istringstream lines(ReadFileBytes(LogPath()));
  std::vector<long long> times;
  for (std::string line; std::getline(lines, line);) times.push_back(std::stoll(line));
  const long long run_us =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
  ASSERT_EQ(times.size(), 6u);  // START OPEN COMMAND RESULT HANGUP EXIT
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_GE(times[3] - times[2], 400000);  // the delay counts from the command's stamp
  EXPECT_LE(times.back(), run_us);

}

TEST_F(VmodemTest, RefusesAnUnexpectedIdentifier) {
  Device device(Start({"--expect-id", "<T1>"}).DevicePath());
  std::string received;
  ASSERT_TRUE(Connect(device, received));
  ASSERT_TRUE(device.Await(received, 0, "Id?"));
  device.Write("SMS2" + kEnvoi);
  const std::string refusal = device.ReadFor(1500);
  EXPECT_EQ(refusal.find("numero?"), std::string::npos);
  EXPECT_NE(refusal.find("Id?"), std::string::npos);
  device.Write("<T1>" + kEnvoi);
  EXPECT_EQ(device.ReadUntil("numero?"), "\r\nnumero?");
  EXPECT_TRUE(Contains(LogEvents(LogPath()), "REFUSED"));
}

// The server's steps in order: what the sender writes and the prompt it awaits.
struct ServerStep {
  const char* name;
  std::string field;
  const char* prompt;
};

const ServerStep kServerSteps[] = {
    {"sync", "", "Id?"},
    {"id", "SMS2" + kEnvoi, "numero?"},
    {"recipient", "0612345678" + kEnvoi, "message?"},
    {"part1", "Bonjour" + kEnvoi, "suite?"},
    {"part2", kEnvoi, "numero?"},
};

class ServerFailures : public VmodemTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ServerFailures, StopAnsweringFromTheFailedStepOn) {
  const std::string failing = GetParam();
  Device device(Start({"--fail", failing}).DevicePath());
  std::string received;
  ASSERT_TRUE(Connect(device, received));
  for (const ServerStep& step : kServerSteps) {
    SCOPED_TRACE(step.name);
    device.Write(step.field);
    if (step.name != failing) {
      ASSERT_TRUE(device.Await(received, 0, step.prompt));
      received.clear();
      continue;
    }
    const std::string after = received + device.ReadFor(1500);
    EXPECT_EQ(after.find(step.prompt), std::string::npos) << after;
    device.Write("0612345678" + kEnvoi);
    EXPECT_EQ(device.ReadFor(1000), "") << "the server answers again";
    break;
  }
  EXPECT_TRUE(Contains(LogEvents(LogPath()), "FAIL " + failing));
}

INSTANTIATE_TEST_SUITE_P(Steps, ServerFailures,
                         ::testing::Values("sync", "id", "recipient", "part1", "part2"),
                         [](const auto& info) { return std::string(info.param); });

// --fail-first: the failure in the first calls, then healthy calls. Each call
// goes as far as the failing step and writes what that step answers.
struct FailFirstCase {
  const char* failure;
  std::string last;     // written once the call has reached the failing step
  const char* healthy;  // the answer to it in a healthy call
  const char* failed;   // the answer in a failing call; empty: nothing comes
};

void PrintTo(const FailFirstCase& row, std::ostream* out) { *out << NameOf({row.failure}); }

class FailFirst : public VmodemTest, public ::testing::WithParamInterface<FailFirstCase> {};

TEST_P(FailFirst, FailsTheFirstCallsThenAnswersAsAHealthyModem) {
  const FailFirstCase& row = GetParam();
  constexpr int kFailing = 2;
  Vmodem& modem = Start({"--fail", row.failure, "--fail-first", std::to_string(kFailing), "--calls", "3"});
  const bool atServer = !std::string_view(row.failure).starts_with("dial-");
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE("call " + std::to_string(call + 1));
    {
      Device device(modem.DevicePath());
      device.Write("ATE0\r");
      ASSERT_EQ(device.ReadUntil("OK\r\n"), "ATE0\r\r\nOK\r\n");
      if (atServer) {
        device.Write(kDial);
        ASSERT_NE(device.ReadUntil("Id?").find("Id?"), std::string::npos);
      }
      device.Write(row.last);
      const std::string failed = row.failed;
      if (call >= kFailing) {
        EXPECT_NE(device.ReadUntil(row.healthy).find(row.healthy), std::string::npos);
      } else if (failed.empty()) {
        EXPECT_EQ(device.ReadFor(1500).find(row.healthy), std::string::npos);
      } else {
        EXPECT_NE(device.ReadUntil(failed).find(failed), std::string::npos);
      }
    }
    ASSERT_TRUE(e2e::AwaitLogEvents(LogPath(), "HANGUP", call + 1));
  }
  EXPECT_TRUE(Exited(modem.Process().WaitExit(10000)));
  const auto events = LogEvents(LogPath());
  const std::string step = atServer ? row.failure : "dial";
  EXPECT_EQ(std::count(events.begin(), events.end(), "FAIL " + step), kFailing);
}

INSTANTIATE_TEST_SUITE_P(Failures, FailFirst,
                         ::testing::Values(FailFirstCase{"dial-busy", kDial, "CONNECT 1200", "BUSY\r\n"},
                                           FailFirstCase{"id", "SMS2" + kEnvoi, "numero?", ""}),
                         [](const auto& info) { return NameOf({info.param.failure}); });

// Line faults: the dialogue's bytes all come, in order, with the awaited texts
// whole and the token the first text between "<" and ">" after the first part;
// besides them comes only noise, as much as the row asks for; answers in pieces
// take their time.
struct FaultCase {
  std::vector<std::string> arguments;
  size_t minimumNoise;  // bytes besides the dialogue's, from the dial on
  int minimumSuiteMs;   // from the first part's arrival to the last byte of its answer
};

void PrintTo(const FaultCase& row, std::ostream* out) { *out << NameOf(row.arguments); }

/// The bytes that the modem and the server send from the dial up to the last
/// prompt's text, without faults.
std::string Dialogue(bool control_codes) {
  const auto prompt = [&](const std::string& text) {
    return control_codes ? "\x14\x1F\x42\x41\x18\x1B\x47" + text + "\x1B\x40\x11" : "\r\n" + text;
  };
  const std::string dialogue = "\r\nCONNECT 1200\r\n" + prompt("Id?") + prompt("numero?") +
                               prompt("message?") + "\r\n<T9>" + prompt("suite?") +
                               prompt("numero?");
  return dialogue.substr(0, dialogue.rfind("numero?") + std::string_view("numero?").size());
}

/// The bytes of `received` besides those of `expected`, which must all come in
/// it in order; nothing when they do not. Noise never holds the first byte of
/// an answer (CR, or 0x14 with the control codes), so the first match is the one.
std::optional<std::string> Besides(const std::string& received, const std::string& expected) {
  std::string rest;
  size_t matched = 0;
  for (const char c : received) {
    if (matched < expected.size() && c == expected[matched]) {
      ++matched;
    } else {
      rest += c;
    }
  }
  if (matched < expected.size()) return std::nullopt;
  return rest;
}

bool IsNoise(char c) {
  return !std::isalpha(static_cast<unsigned char>(c)) && c != '?' && c != '<' && c != '>';
}

class LineFaults : public VmodemTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LineFaults, KeepTheAwaitedTextsWhole) {
  const FaultCase& row = GetParam();
  std::vector<std::string> arguments = row.arguments;
  arguments.insert(arguments.end(), {"--token", "T9"});
  Device device(Start(arguments).DevicePath());
  std::string received;
  ASSERT_TRUE(Connect(device, received));  // from here on, received holds all since the dial
  size_t from = 0;
  for (const ServerStep& step : kServerSteps) {
    SCOPED_TRACE(step.name);
    device.Write(step.field);
    const auto at = device.Await(received, from, step.prompt);
    ASSERT_TRUE(at);
    if (step.name == std::string("part1")) {
      const std::string answer = received.substr(from, *at - from);
      const auto open = answer.find('<');
      const auto close = answer.find('>');
      ASSERT_NE(open, std::string::npos);
      ASSERT_NE(close, std::string::npos);
      EXPECT_EQ(answer.substr(open + 1, close - open - 1), "T9");
    }
    from = *at + std::string_view(step.prompt).size();
  }
  const bool control_codes = Contains(row.arguments, "--control-codes");
  const auto noise = Besides(received.substr(0, from), Dialogue(control_codes));
  ASSERT_TRUE(noise) << "the dialogue's bytes did not all come in order";
  EXPECT_GE(noise->size(), row.minimumNoise);
  if (row.minimumNoise == 0) {
    EXPECT_EQ(*noise, "");
  }
  EXPECT_TRUE(std::all_of(noise->begin(), noise->end(), IsNoise)) << *noise;

  const auto part1 = e2e::LogTime(LogPath(), "FIELD part1 ");
  const auto suite = e2e::LogTime(LogPath(), "PROMPT suite?");
  ASSERT_TRUE(part1 && suite);
  EXPECT_GE(*suite - *part1, std::chrono::milliseconds(row.minimumSuiteMs));
}

// Garbage: at least 3 noise bytes before every answer and after every one but
// the last. Pieces: the first part's answer, 14 bytes in pieces of at most 3,
// 15 ms apart, after the answer delay of 20 ms. A flood comes before each
// answer; with --id-with-connect, CONNECT and "Id?" are one answer of five.
INSTANTIATE_TEST_SUITE_P(
    Faults, LineFaults,
    ::testing::Values(FaultCase{{"--split"}, 0, 20 + 4 * 15},
                      FaultCase{{"--garbage"}, 6 * 3 + 5 * 3, 0},
                      FaultCase{{"--flood"}, 6 * 16384, 0},
                      FaultCase{{"--control-codes"}, 0, 0},
                      FaultCase{{"--id-with-connect"}, 0, 0},
                      FaultCase{{"--split", "--garbage", "--flood", "--control-codes", "--id-with-connect"},
                                5 * 16384 + 5 * 3 + 4 * 3, 20 + 4 * 15}),
    [](const auto& info) { return NameOf(info.param.arguments); });

TEST_F(VmodemTest, VanishesAtTheAskedStepAndRemovesItsLink) {
  const std::string link = folder_.File("modem");
  Vmodem& modem = Start({"--vanish-at", "dial", "--link", link});
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), modem.DevicePath());
  Device device(link);
  device.Write("ATE0\r");
  ASSERT_EQ(device.ReadUntil("OK\r\n"), "ATE0\r\r\nOK\r\n");
  device.Write(kDial);
  device.ReadFor(5000);
  EXPECT_TRUE(device.Gone());
  EXPECT_TRUE(Exited(modem.Process().WaitExit(10000)));
  EXPECT_FALSE(std::filesystem::exists(modem.DevicePath()));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  const auto events = LogEvents(LogPath());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "VANISH dial");
  EXPECT_EQ(events.back(), "EXIT vanish");
}

TEST_F(VmodemTest, ExitsByItselfAtTheEndOfItsLifetime) {
  for (const bool deviceOpen : {false, true}) {
    SCOPED_TRACE(deviceOpen ? "device open" : "device never opened");
    const auto start = e2e::Clock::now();
    Vmodem modem({"--lifetime", "1.5", "--log", LogPath()});
    std::unique_ptr<Device> device;
    if (deviceOpen) device = std::make_unique<Device>(modem.DevicePath());
    EXPECT_TRUE(Exited(modem.Process().WaitExit(20000)));
    EXPECT_GE(e2e::Since(start).count(), 1400);
    EXPECT_EQ(LogEvents(LogPath()).back(), "EXIT lifetime");
  }
}

TEST_F(VmodemTest, EndsAfterItsCallsEachFromTheStoredProfile) {
  Vmodem& modem = Start({"--calls", "3"});
  // Between two calls, as between two runs of the sender, the line stays free a
  // moment: a close and a new open within the same instant would be seen as one call.
  const auto nextCall = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  {
    Device device(modem.DevicePath());  // a call that writes nothing still counts
    nextCall();
  }
  nextCall();
  {
    Device device(modem.DevicePath());
    device.Write("ATE0\r");
    EXPECT_EQ(device.ReadUntil("OK\r\n"), "ATE0\r\r\nOK\r\n");
  }
  EXPECT_FALSE(modem.Process().WaitExit(500)) << "ended after two calls of three";
  {
    Device device(modem.DevicePath());
    device.Write("ATZ\r");  // echo is on again: a new call starts from the stored profile
    EXPECT_EQ(device.ReadUntil("OK\r\n"), "ATZ\r\r\nOK\r\n");
  }
  EXPECT_TRUE(Exited(modem.Process().WaitExit(10000)));
  const auto events = LogEvents(LogPath());
  EXPECT_EQ(std::count(events.begin(), events.end(), "OPEN"), 3);
  EXPECT_EQ(std::count(events.begin(), events.end(), "HANGUP"), 3);
  EXPECT_EQ(events.back(), "EXIT calls");
}

TEST_F(VmodemTest, DoesNotSpinWhetherTheDeviceIsClosedOpenOrReleased) {
  Vmodem& modem = Start({"--calls", "2"});
  const pid_t pid = modem.Process().Pid();
  const auto idleCpu = [pid](int milliseconds) {
    const double before = e2e::CpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return e2e::CpuSeconds(pid) - before;
  };
  // A loop that spins would use about the whole interval.
  constexpr double kMaxSeconds = 0.3;
  EXPECT_LT(idleCpu(3000), kMaxSeconds) << "before any open";
  auto device = std::make_unique<Device>(modem.DevicePath());
  device->Write("ATZ\r");
  device->ReadUntil("OK\r\n");
  EXPECT_LT(idleCpu(2000), kMaxSeconds) << "while open";
  device.reset();
  EXPECT_LT(idleCpu(3000), kMaxSeconds) << "after the release";
  EXPECT_TRUE(modem.Process().Running());
}

TEST_F(VmodemTest, LeavesTheExclusiveOpenAndTheLockToTheCaller) {
  Vmodem& modem = Start({});
  Device device(modem.DevicePath());
  ASSERT_TRUE(device.IsOpen());
  EXPECT_EQ(::ioctl(device.Fd(), TIOCEXCL), 0);
  EXPECT_EQ(::flock(device.Fd(), LOCK_EX | LOCK_NB), 0) << "the modem holds a lock on its device";
  const int second = ::open(modem.DevicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (::geteuid() != 0) {
    EXPECT_LT(second, 0) << "TIOCEXCL did not keep a second open out";
  } else if (second >= 0) {  // root passes TIOCEXCL by; the lock still keeps others out
    EXPECT_NE(::flock(second, LOCK_EX | LOCK_NB), 0);
  }
  if (second >= 0) ::close(second);
  device.Write("ATZ\r");
  EXPECT_EQ(device.ReadUntil("OK\r\n"), "ATZ\r\r\nOK\r\n");
}

// A caller killed in its call cannot undo its exclusive open; the modem
// releases the line at the hang-up all the same, and takes the next caller.
TEST_F(VmodemTest, TakesItsNextCallerAfterOneWasKilled) {
  Vmodem& modem = Start({"--calls", "2"});
  const std::string path = modem.DevicePath();
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {  // system calls alone after a fork of a test with threads
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0 || ::ioctl(fd, TIOCEXCL) != 0 || ::write(fd, "ATZ\r", 4) != 4) ::_exit(1);
    for (;;) ::pause();
  }
  const bool called = e2e::AwaitLogEvents(LogPath(), "RESULT OK", 1);
  ::kill(caller, SIGKILL);
  ::waitpid(caller, nullptr, 0);
  ASSERT_TRUE(called) << "the first caller's command was not answered";
  ASSERT_TRUE(e2e::AwaitLogEvents(LogPath(), "HANGUP", 1));

  // Root would pass an exclusive open by.
  const support::WithoutCapability unprivileged(CAP_SYS_ADMIN);
  ASSERT_TRUE(unprivileged.Dropped() || ::geteuid() != 0);
  Device device(path);
  ASSERT_TRUE(device.IsOpen()) << path << ": " << std::strerror(errno);
  device.Write("ATZ\r");
  EXPECT_EQ(device.ReadUntil("OK\r\n"), "ATZ\r\r\nOK\r\n") << "what the first caller left unread came";
  device.Close();
  EXPECT_TRUE(Exited(modem.Process().WaitExit(10000)));
  const std::vector<std::string> calls = {"OPEN", "HANGUP", "OPEN", "HANGUP"};
  std::vector<std::string> seen;
  for (const std::string& event : LogEvents(LogPath())) {
    if (event == "OPEN" || event == "HANGUP") seen.push_back(event);
  }
  EXPECT_EQ(seen, calls);
}

// Installed as ostrel-vmodem, it names itself as it was called.
TEST_F(VmodemTest, HelpNamesTheProgramAsItWasCalled) {
  const std::string link = folder_.File("ostrel-vmodem");
  std::filesystem::create_symlink(OSTREL_VMODEM, link);
  const struct {
    std::string program, usage;
  } cases[] = {
      {OSTREL_VMODEM, "Usage: vmodem [OPTION]..."},
      {link, "Usage: ostrel-vmodem [OPTION]..."},
  };
  for (const auto& c : cases) {
    e2e::ChildProcess process(c.program, {"--help"});
    EXPECT_EQ(process.ReadLine(10000).value_or("(nothing)"), c.usage);
    EXPECT_TRUE(Exited(process.WaitExit(10000), 0)) << c.program;
  }
}

TEST_F(VmodemTest, RefusesBadOptionsWithUsage) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--fail", "dial"}, {"--lifetime", "0"}, {"--calls", "x"}, {"--bogus"},
        {"--fail-first", "1"}, {"--fail", "id", "--fail-first", "0"}}) {
    e2e::ChildProcess process(OSTREL_VMODEM, arguments);
    EXPECT_TRUE(Exited(process.WaitExit(10000), 2)) << arguments[0];
  }
}

}  // namespace
