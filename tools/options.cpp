#include "tools/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace vmodem {

namespace {

struct StepEntry {
  const char* name;
  Step step;
};

constexpr StepEntry kSteps[] = {
    {"reset", Step::Reset},   {"init", Step::Init},           {"config", Step::Config},
    {"dial", Step::Dial},     {"sync", Step::Sync},           {"id", Step::Id},
    {"recipient", Step::Recipient}, {"part1", Step::Part1}, {"part2", Step::Part2},
};

struct DialEntry {
  const char* name;
  DialResult result;
};

constexpr DialEntry kDialFailures[] = {
    {"dial-busy", DialResult::Busy},       {"dial-nodialtone", DialResult::NoDialtone},
    {"dial-nocarrier", DialResult::NoCarrier}, {"dial-error", DialResult::Error},
    {"dial-voice", DialResult::Voice},     {"dial-silent", DialResult::Silent},
};

Step ParseStep(const std::string& text, bool dial_allowed) {
  for (const auto& entry : kSteps) {
    if (text == entry.name && (dial_allowed || entry.step != Step::Dial)) return entry.step;
  }
  throw UsageError("unknown step: " + text);
}

void ParseFailure(const std::string& text, Options& options) {
  for (const auto& entry : kDialFailures) {
    if (text == entry.name) {
      options.dial_result = entry.result;
      return;
    }
  }
  options.fail_at = ParseStep(text, false);
}

long ParseInteger(const std::string& text, long low, long high, const std::string& option) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    throw UsageError(option + " needs a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high));
  }
  return value;
}

double ParseSeconds(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(value) || value <= 0 || value > 86400) {
    throw UsageError("--lifetime needs a number of seconds above 0 and up to 86400");
  }
  return value;
}

bool TakeFlag(const std::string& name, Options& options) {
  const std::pair<const char*, bool Options::*> flags[] = {
      {"--silent", &Options::silent},         {"--garbage", &Options::garbage},
      {"--split", &Options::split},           {"--flood", &Options::flood},
      {"--control-codes", &Options::control_codes}, {"--id-with-connect", &Options::id_with_connect},
      {"--help", &Options::help},
  };
  for (const auto& [flag, member] : flags) {
    if (name == flag) {
      options.*member = true;
      return true;
    }
  }
  return false;
}

void TakeValue(const std::string& name, const std::string& value, Options& options) {
  constexpr int kMaxDelayMs = 600000;
  if (name == "--link") {
    options.link = value;
  } else if (name == "--lifetime") {
    options.lifetime_seconds = ParseSeconds(value);
  } else if (name == "--calls") {
    options.calls = static_cast<int>(ParseInteger(value, 1, 1000000, name));
  } else if (name == "--record") {
    options.record_file = value;
  } else if (name == "--log") {
    options.log_file = value;
  } else if (name == "--fail") {
    ParseFailure(value, options);
  } else if (name == "--fail-first") {
    options.fail_first = static_cast<int>(ParseInteger(value, 1, 1000000, name));
  } else if (name == "--vanish-at") {
    options.vanish_at = ParseStep(value, true);
  } else if (name == "--token") {
    options.token = value;
  } else if (name == "--expect-id") {
    options.expect_id = value;
  } else if (name == "--answer-delay") {
    options.answer_delay_ms = static_cast<int>(ParseInteger(value, 0, kMaxDelayMs, name));
  } else if (name == "--dial-delay") {
    options.dial_delay_ms = static_cast<int>(ParseInteger(value, 0, kMaxDelayMs, name));
  } else if (name == "--id-delay") {
    options.id_delay_ms = static_cast<int>(ParseInteger(value, 0, kMaxDelayMs, name));
  } else {
    throw UsageError("unknown option: " + name);
  }
}

}  // namespace

const char* StepName(Step step) {
  for (const auto& entry : kSteps) {
    if (entry.step == step) return entry.name;
  }
  return "?";
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::optional<std::string> value;
    if (const auto equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (!value && TakeFlag(name, options)) continue;
    if (!name.starts_with("--")) throw UsageError("unexpected argument: " + name);
    if (!value) {
      if (i + 1 >= argc) throw UsageError(name + " needs a value");
      value = argv[++i];
    }
    TakeValue(name, *value, options);
  }
  const bool fails = options.fail_at || options.dial_result != DialResult::Connect;
  if (options.fail_first && !fails) throw UsageError("--fail-first needs --fail");
  return options;
}

Options CallScenario(const Options& options, int call) {
  Options scenario = options;
  if (options.fail_first && call >= *options.fail_first) {
    scenario.fail_at.reset();
    scenario.dial_result = DialResult::Connect;
  }
  return scenario;
}

std::string ProgramName(const char* argv0) {
  const std::string called = argv0 ? argv0 : "";
  const std::string name = called.substr(called.rfind('/') + 1);
  return name.empty() ? "vmodem" : name;
}

std::string HelpText(const std::string& program) {
  return "Usage: " + program + R"( [OPTION]...
A virtual Hayes modem with the videotex SMS server behind it, on a pseudo-terminal.
The first line on standard output is the path of the device (the pty slave).

Line and lifetime:
  --link PATH          also make PATH a symbolic link to the device (an existing
                       symbolic link there is replaced; removed again at exit)
  --lifetime SECONDS   exit by itself after SECONDS (default 120; decimals allowed)
  --calls N            exit after N calls have ended (default 1); a call ends when the
                       program that opened the device closes it or dies (HANGUP)

Scenario:
  --fail STEP          fail at STEP:
                         reset, init, config   the command is answered ERROR
                         dial-busy, dial-nodialtone, dial-nocarrier, dial-error,
                         dial-voice            the dial gets BUSY, NO DIALTONE,
                                               NO CARRIER, ERROR or VOICE
                         dial-silent           the dial gets no answer at all
                         sync                  no "Id?" after CONNECT
                         id, recipient,        the server takes that field and stops
                         part1, part2          answering for the rest of the call
  --fail-first N       play the failure of --fail in the first N calls only; the calls
                       after them are healthy (default: every call fails)
  --silent             answer nothing at all (no echo, no result codes)
  --vanish-at STEP     close the device when STEP is reached (reset, init, config, dial:
                       when its command arrives; sync: when "Id?" would be sent; id,
                       recipient, part1, part2: when that field arrives); then exit
  --token T            hand out the token <T> with the "suite?" prompt
  --expect-id ID       take only the identifier ID (e.g. SMS2 or "<T1>"); another one
                       gets "Identifiant inconnu" and "Id?" again instead of "numero?"
  --id-with-connect    send "Id?" in the same burst as CONNECT
  --answer-delay MS    delay before each result code and prompt (default 20)
  --dial-delay MS      delay between the dial command and its result (default 200)
  --id-delay MS        delay between CONNECT and "Id?" (default 300)

Line faults:
  --garbage            noise bytes before and after every answer
  --split              answers sent in pieces of 1 to 3 bytes, 15 ms apart
  --flood              16384 noise bytes before every answer
  --control-codes      prompts surrounded by videotex control codes
  Noise never holds letters, "?", "<" or ">", so it never forms an awaited text.

Modem:
  Command lines end with CR (LF is ignored; empty lines get no answer). Each received
  byte is echoed until a command holds E0 (E1 turns echo on again, ATZ too). Result
  codes are verbose: CR LF text CR LF. "AT" is taken in any letter case. ATZ...,
  ATE0Q0X4&C1&D2 and any other AT command get OK; ATD... gets the dial result
  (CONNECT 1200 by default); a line not beginning with AT gets ERROR.

Server, after CONNECT:
  Fields end with the two bytes 0x13 0x41. Prompts are CR LF then the text:
  "Id?" -> identifier -> "numero?" -> recipient -> "message?" -> first part ->
  [CR LF "<T>"] "suite?" -> second part -> "numero?" (then a next recipient).

Record file (--record FILE): every byte received from the device, raw, in order,
  written as it arrives, over all calls. Both files are made with mode 0600.

Event log (--log FILE): one line per event, "US EVENT[ ARGS]", US the microseconds
  since start. Bytes in ARGS below 0x20 or above 0x7E are written \xHH, "\" as \\.
    START PATH                 device created
    OPEN                       a program opened the device
    COMMAND KIND TEXT          command line received (without CR);
                               KIND reset, init, config, dial or invalid
    RESULT TEXT                result code sent (OK, ERROR, CONNECT 1200, BUSY...)
    PROMPT TEXT                server prompt sent (Id?, numero?, message?, suite?)
    TOKEN T                    token handed out
    FIELD STEP TEXT            field received (without 0x13 0x41);
                               STEP id, recipient, part1, part2, or ignored once the
                               server has stopped answering
    REFUSED                    the identifier is not the expected one
    FAIL STEP                  a requested failure was played at STEP
    VANISH STEP                the device is closed on request
    HANGUP                     the program closed the device, or died: the line is
                               released (its exclusive mode undone) for the next call
    EXIT REASON                lifetime, calls, vanish or signal

Exit status: 0 at the end of its lifetime, after its calls, after vanishing or on
SIGTERM, SIGINT or SIGHUP; 1 when the device or a file cannot be made; 2 on a usage error.
)";
}

}  // namespace vmodem
