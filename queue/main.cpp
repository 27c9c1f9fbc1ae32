// ostrel-queue: a spool of messages sent through one or several modems, each
// by a call of the program beside it.

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/classlib/commandline.h"
#include "platform/system/diagnostics.h"
#include "queue/commands.h"
#include "queue/worker.h"

namespace {

// Printed to standard error by Usage after a mistake, and to standard output ahead of kHelp when
// help is asked for.
constexpr char kUsage[] =
    "Usage: ostrel-queue add [--spool DIR] RECIPIENT WORD...   (WORD \"-\": the text from standard input)\n"
    "       ostrel-queue run [--spool DIR] --port DEVICE [--program PATH]\n"
    "                        [--retry-delay SECONDS] [--attempts N] [--once]\n"
    "       ostrel-queue status [--spool DIR] [--json]\n"
    "       ostrel-queue list [--spool DIR] [queued|sending|sent|failed|unknown]\n"
    "       ostrel-queue retry [--spool DIR] ID\n"
    "       ostrel-queue --help | --version\n";

// Begins with a line break because it is printed straight after kUsage. The defaults of 60 seconds
// and 5 attempts are set in TFilingRules, so a change there must be repeated in this text.
constexpr char kHelp[] =
    "\n"
    "Keeps a spool of SMS messages and sends each exactly once through whichever\n"
    "modem is free, one call of ostrel per message.\n"
    "\n"
    "Commands:\n"
    "  add      queue a message, as ostrel takes it; prints its id\n"
    "  run      the worker for one modem: claims the oldest queued message, runs\n"
    "           ostrel for it and files it in sent/ or failed/, or back in the\n"
    "           queue after a failure before any of the message went out\n"
    "  status   counts by state, the messages being sent, the oldest one's age\n"
    "  list     one line per message: state, id, recipient, date\n"
    "  retry    put a failed message (or one whose outcome is unknown) back in the queue\n"
    "\n"
    "Options:\n"
    "  --spool DIR            the spool (default $OSTREL_SPOOL, else /var/spool/ostrel)\n"
    "  --port DEVICE          the modem's serial device, e.g. /dev/ttyUSB0\n"
    "  --program PATH         the ostrel to run (default: the one beside ostrel-queue)\n"
    "  --retry-delay SECONDS  wait before the first retry, doubled each time (default 60)\n"
    "  --attempts N           calls before a passing failure is final (default 5)\n"
    "  --once                 send what is queued, then exit\n"
    "  --json                 status as one JSON object\n"
    "\n"
    "Files dropped into DIR/outgoing/ are queued too: header lines \"Name: value\"\n"
    "with a \"To:\" line, an empty line, the text in UTF-8. See ostrel-queue(1).\n";

// Returns the exit status 2, so that a caller can report a mistake and leave with one return
// statement.
int Usage(const std::string& problem) {
  std::cerr << "ostrel-queue: " << problem << "\n" << kUsage;
  return 2;
}

// Accepts plain digits only: "-5", "+5" and " 5" give nothing. The limit of nine digits keeps
// std::stoi from overflowing, as 999999999 still fits a 32-bit int. Both `low` and `high` are
// allowed values.
std::optional<int> Number(const std::string& text, int low, int high) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int value = std::stoi(text);
  if (value < low || value > high) return std::nullopt;
  return value;
}

// An empty string means the option was not given, so an option given an empty value counts as
// absent. Rest holds the arguments that are not options, in their order.
struct TArguments {
  std::string Spool, Port, Program, RetryDelay, Attempts;
  bool Once = false, Json = false;
  std::vector<std::string> Rest;
};

// Options may stand anywhere before the words; after the recipient of
// "add", everything is a word of the message.
std::optional<TArguments> Parse(const std::string& command, const std::vector<std::string>& args,
                                std::string& problem) {
  TArguments parsed;
  // The pointers lead into the local `parsed`, so the table is of use only within this function.
  const std::vector<std::pair<std::string, std::string*>> valued = {
      {"--spool", &parsed.Spool},
      {"--port", &parsed.Port},
      {"--program", &parsed.Program},
      {"--retry-delay", &parsed.RetryDelay},
      {"--attempts", &parsed.Attempts}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Once the recipient is in Rest, options are no longer looked for: in "add RECIPIENT call
    // --json" the last argument is a word of the message, while --spool must come before the
    // recipient.
    if (command == "add" && !parsed.Rest.empty()) {
      parsed.Rest.push_back(arg);
      continue;
    }
    std::string* target = nullptr;
    for (const auto& [name, field] : valued) {
      // Every command takes --spool; the other options with a value belong to run. For "status
      // --port X" no target is found, so --port ends up as an unknown option below.
      if (arg == name && (name == "--spool" || command == "run")) target = field;
    }
    if (target) {
      // The argument that follows is taken as the value whatever it looks like, even with a
      // leading dash; only the end of the arguments counts as a missing value.
      if (i + 1 == args.size()) {
        problem = arg + " needs a value";
        return std::nullopt;
      }
      *target = args[++i];
    } else if (arg == "--once" && command == "run") {
      parsed.Once = true;
    } else if (arg == "--json" && command == "status") {
      parsed.Json = true;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-" && !(command == "add" && parsed.Rest.size())) {
      // A lone "-" does not come here, since it is a single byte: it goes to Rest, where "add"
      // takes it as the sign for standard input.
      problem = "unknown option " + arg + " for " + command;
      return std::nullopt;
    } else {
      parsed.Rest.push_back(arg);
    }
  }
  return parsed;
}

// Keeps the path up to and including its last slash: /usr/bin/ostrel-queue gives /usr/bin/ostrel.
// Without a slash, rfind returns npos, adding 1 wraps to 0, and the plain name "ostrel" is left.
std::string ProgramBeside() {
  const std::string self = ParamStr(0);
  return self.substr(0, self.rfind('/') + 1) + "ostrel";
}

// Checks the arguments of run before the worker starts. Options left out keep the defaults of
// TFilingRules, which is why the rules are assigned only when a value was given.
int Run(const TArguments& args) {
  if (args.Port.empty()) return Usage("run needs --port DEVICE");
  if (!args.Rest.empty()) return Usage("unexpected argument " + args.Rest.front());
  queue::TWorkerOptions options;
  options.Spool = queue::SpoolAt(args.Spool);
  options.Modem = args.Port;
  options.Program = args.Program.empty() ? ProgramBeside() : args.Program;
  options.Once = args.Once;
  if (!args.RetryDelay.empty()) {
    // Zero is allowed and means no wait before a retry; the upper limit is one day.
    const auto delay = Number(args.RetryDelay, 0, 86400);
    if (!delay) return Usage("--retry-delay needs a number of seconds from 0 to 86400");
    options.Rules.RetryDelay = *delay;
  }
  if (!args.Attempts.empty()) {
    // At least one attempt is required.
    const auto attempts = Number(args.Attempts, 1, 1000);
    if (!attempts) return Usage("--attempts needs a number from 1 to 1000");
    options.Rules.Attempts = *attempts;
  }
  return queue::RunWorker(options);
}

}  // namespace

int main(int argc, char** argv) {
  // Only for the executable's own path: the arguments stay the caller's bytes.
  // The queue writes no causes of its own: without its path (no /proc) there
  // is no program beside it, and a call that cannot start fails as such.
  TCauseLog causes;
  // Must come before Run, since ProgramBeside reads the path through ParamStr(0). The count is at
  // most 1, which keeps the other arguments out of this call.
  SetCommandLine(argc > 0 ? 1 : 0, argv, causes);
  // A process can be started with argc 0; the range is then empty and the run ends with "no
  // command".
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Help and version are recognised only as the sole argument. After a command they go through
  // Parse, where "add" may take them as words of the message.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage << kHelp;
    return 0;
  }
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
    std::cout << "ostrel-queue " OSTREL_QUEUE_VERSION "\n";
    return 0;
  }
  if (args.empty()) return Usage("no command");
  const std::string command = args[0];
  args.erase(args.begin());
  // Checked before Parse, whose rules depend on the command; an unknown name would otherwise be
  // reported as a wrong option.
  if (command != "add" && command != "run" && command != "status" && command != "list" && command != "retry") {
    return Usage("unknown command " + command);
  }
  std::string problem;
  const auto parsed = Parse(command, args, problem);
  if (!parsed) return Usage(problem);
  const queue::TSpool spool = queue::SpoolAt(parsed->Spool);
  if (command == "run") return Run(*parsed);
  if (command == "add") {
    // Rest[0] is the recipient and the remainder the words, so fewer than two entries means that
    // one of them is missing.
    if (parsed->Rest.size() < 2) return Usage("add needs a recipient and at least one word");
    return queue::AddMessage(spool, parsed->Rest[0], {parsed->Rest.begin() + 1, parsed->Rest.end()});
  }
  if (command == "status") {
    if (!parsed->Rest.empty()) return Usage("unexpected argument " + parsed->Rest.front());
    return queue::ShowStatus(spool, parsed->Json);
  }
  if (command == "list") {
    if (parsed->Rest.size() > 1) return Usage("list takes at most one state");
    return queue::ListMessages(spool, parsed->Rest.empty() ? "" : parsed->Rest[0]);
  }
  // The only command left here is retry, as the others have returned and unknown names were
  // refused above.
  if (parsed->Rest.size() != 1) return Usage("retry needs one id");
  return queue::RetryMessage(spool, parsed->Rest[0]);
}
