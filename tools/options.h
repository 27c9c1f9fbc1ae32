#pragma once
// The virtual modem's command line: the scenario it plays.

#include <optional>
#include <stdexcept>
#include <string>

namespace vmodem {

/// The steps of a call, in the order the caller goes through them.
enum class Step { Reset, Init, Config, Dial, Sync, Id, Recipient, Part1, Part2 };

/// What the modem answers to the dial command.
enum class DialResult { Connect, Busy, NoDialtone, NoCarrier, Error, Voice, Silent };

struct Options {
  std::string link;
  double lifetimeSeconds = 120;
  int calls = 1;
  std::string recordFile;
  std::string logFile;
  std::optional<Step> failAt;  // not a dial step: those are in dialResult
  DialResult dialResult = DialResult::Connect;
  std::optional<Step> vanishAt;
  bool silent = false;
  bool garbage = false;
  bool split = false;
  bool flood = false;
  bool controlCodes = false;
  std::optional<std::string> token;
  std::optional<std::string> expectId;
  bool idWithConnect = false;
  int answerDelayMs = 20;
  int dialDelayMs = 200;
  int idDelayMs = 300;
  bool help = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Reads the arguments; throws UsageError with a one-line reason.
Options ParseOptions(int argc, char** argv);

std::string HelpText();

const char* StepName(Step step);

}  // namespace vmodem
