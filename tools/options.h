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
  double lifetime_seconds = 120;
  int calls = 1;
  std::string record_file;
  std::string log_file;
  std::optional<Step> fail_at;  // not a dial step: those are in dial_result
  DialResult dial_result = DialResult::Connect;
  std::optional<int> fail_first;  // the failure for that many calls only; unset: every call
  std::optional<Step> vanish_at;
  bool silent = false;
  bool garbage = false;
  bool split = false;
  bool flood = false;
  bool control_codes = false;
  std::optional<std::string> token;
  std::optional<std::string> expect_id;
  bool id_with_connect = false;
  int answer_delay_ms = 20;
  int dial_delay_ms = 200;
  int id_delay_ms = 300;
  bool help = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Reads the arguments; throws UsageError with a one-line reason.
Options ParseOptions(int argc, char** argv);

/// The program's name as it was called: the base name of `argv0`
/// ("ostrel-vmodem" once installed), "vmodem" when there is none.
std::string ProgramName(const char* argv0);

/// The --help text of the program called `program`.
std::string HelpText(const std::string& program);

const char* StepName(Step step);

/// The scenario of the call numbered `call` (0 for the first): the options, with
/// the failure of --fail left out once --fail-first calls have had it.
Options CallScenario(const Options& options, int call);

}  // namespace vmodem
