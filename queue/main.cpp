// ostrel-queue: a spool of messages sent through one or several modems, each
// by a call of the program beside it.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/classlib/commandline.h"
#include "platform/system/diagnostics.h"
#include "queue/commands.h"
#include "queue/config.h"
#include "queue/pg/commands.h"
#include "queue/pg/migrate.h"
#include "queue/pg/database_store.h"
#include "queue/schedule.h"
#include "queue/pg/reports.h"
#include "queue/worker.h"

namespace {

// Printed on standard error after a problem, and on standard output before kHelp for --help.
// Neither text goes through Translated. A new option has to be added here as well as in Takes and
// Parse.
constexpr char kUsage[] =
    "Usage: ostrel-queue add [--spool DIR] [--priority high|normal|low] [--expires DURATION|DATE]\n"
    "                        RECIPIENT WORD...   (WORD \"-\": the text from standard input)\n"
    "       ostrel-queue run [--spool DIR | --store URL [--state DIR] [--host-id ID] [--lease S]]\n"
    "                        --port DEVICE [--config PATH] [--program PATH]\n"
    "                        [--retry-delay SECONDS] [--attempts N] [--on-filed PROGRAM] [--once]\n"
    "       ostrel-queue status [--spool DIR] [--json]\n"
    "       ostrel-queue list [--spool DIR] [--json] [queued|sending|sent|failed|unknown|expired]\n"
    "       ostrel-queue show [--spool DIR] [--json] ID\n"
    "       ostrel-queue check [--spool DIR] [--warning-age S] [--critical-age S] [--min-ready N]\n"
    "       ostrel-queue retry [--spool DIR] [--expires DURATION | --no-expires] ID\n"
    "       ostrel-queue init --store URL\n"
    "       ostrel-queue migrate --from DIR --to URL [--all]\n"
    "       ostrel-queue --help | --version\n";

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
    "  status   counts by state, the messages being sent or waiting for a retry,\n"
    "           the oldest one's age, a line per worker\n"
    "  list     one line per message: state, id, recipient, priority, queued,\n"
    "           next try or filed\n"
    "  show     one message: its state, headers, result, warnings and cause\n"
    "  check    one line for a monitoring system; exit 0 OK, 1 WARNING,\n"
    "           2 CRITICAL, 3 UNKNOWN\n"
    "  retry    put a failed message (or one whose outcome is unknown) back in the queue\n"
    "\n"
    "  init     make or upgrade the tables of a PostgreSQL store\n"
    "  migrate  move the queued messages of a folder spool into a database, each\n"
    "           once (--all: copy the sent and failed ones too)\n"
    "\n"
    "Options:\n"
    "  --spool DIR            the spool (default $OSTREL_SPOOL, else /var/spool/ostrel)\n"
    "  --store URL            the store: a folder (as --spool) or a PostgreSQL database,\n"
    "                         postgresql://... (default $OSTREL_STORE); over a database:\n"
    "                         init, add and run\n"
    "  --state DIR            run over a database: the host's claims and the outcomes\n"
    "                         not yet filed (default /var/lib/ostrel)\n"
    "  --host-id ID           run over a database: this host's id (default the machine id)\n"
    "  --lease SECONDS        run over a database: a claim's lease, renewed at a third\n"
    "                         of it during the call (default 30)\n"
    "  --port DEVICE          the modem's serial device, e.g. /dev/ttyUSB0\n"
    "  --program PATH         the ostrel to run (default: the one beside ostrel-queue)\n"
    "  --retry-delay SECONDS  wait before the first retry, doubled each time (default 60)\n"
    "  --attempts N           calls before a passing failure is final (default 5)\n"
    "  --once                 send what is queued, then exit\n"
    "  --config PATH          the worker's configuration (default /etc/ostrel/queue.conf;\n"
    "                         \"\": none)\n"
    "  --on-filed PROGRAM     run PROGRAM after each filing (see ostrel-queue(1))\n"
    "  --priority LEVEL       high, normal (the default) or low\n"
    "  --expires WHEN         a duration (90s, 15m, 2h, 1d) or an ISO 8601 date with\n"
    "                         its offset; past it, the message is filed expired\n"
    "  --no-expires           retry: the message never expires\n"
    "  --warning-age S, --critical-age S\n"
    "                         check: the oldest queued message's age that warns\n"
    "  --min-ready N          check: fewer ready modems warn (default 1)\n"
    "  --json                 status, list or show as JSON\n"
    "\n"
    "Files dropped into DIR/outgoing/ are queued too: header lines \"Name: value\"\n"
    "with a \"To:\" line, an empty line, the text in UTF-8. See ostrel-queue(1).\n";

// Returns 2 so that callers can write it as their own return. For check they put 3 in its place,
// because 2 is CRITICAL to a monitoring system.
int Usage(const std::string& problem) {
  std::cerr << "ostrel-queue: " << problem << "\n" << kUsage;
  return 2;
}

// The texts as given, not yet checked: the commands' functions turn them into numbers and report
// those that do not read. "" stands for an option not given, so --attempts "" is the same as none;
// Config needs ConfigGiven beside it, since "" has a meaning of its own there.
struct TArguments {
  std::string Spool, Store, State, HostId, Lease, From, To, Port, Program, RetryDelay, Attempts, Config, OnFiled;
  std::string Priority, Expires, WarningAge, CriticalAge, MinReady;
  bool Once = false, Json = false, NoExpires = false, All = false;
  bool ConfigGiven = false;  // --config given, "" (no file) too
  std::vector<std::string> Rest;
};

// The options each command takes beside --spool.
bool Takes(const std::string& command, const std::string& option) {
  // Parse refuses an option that is not allowed here for its command, even when its own table
  // knows the name, so a new option has to go into both.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> kOptions = {
      {"run", {"--port", "--program", "--retry-delay", "--attempts", "--config", "--on-filed", "--once", "--state",
               "--host-id", "--lease"}},
      {"add", {"--priority", "--expires"}},
      {"status", {"--json"}},
      {"list", {"--json"}},
      {"show", {"--json"}},
      {"check", {"--warning-age", "--critical-age", "--min-ready"}},
      {"retry", {"--expires", "--no-expires"}},
      {"migrate", {"--from", "--to", "--all"}}};
  // Before the --store line, since migrate names its two ends itself and takes no --store, --spool
  // or --config.
  if (command == "migrate") return option == "--from" || option == "--to" || option == "--all";
  if (option == "--store") return true;
  // After the --store line, which leaves init that one option.
  if (command == "init") return false;
  if (option == "--config") return true;  // its Store= names the store for every command
  if (option == "--spool") return true;
  for (const auto& [name, options] : kOptions) {
    if (name == command) return std::find(options.begin(), options.end(), option) != options.end();
  }
  return false;
}

// Options may stand anywhere before the words; after the recipient of
// "add", everything is a word of the message.
std::optional<TArguments> Parse(const std::string& command, const std::vector<std::string>& args,
                                std::string& problem) {
  TArguments parsed;
  // Pointers into parsed, used only while it is filled here. An option given twice keeps its last
  // value.
  const std::vector<std::pair<std::string, std::string*>> valued = {
      {"--spool", &parsed.Spool},
      {"--store", &parsed.Store},
      {"--state", &parsed.State},
      {"--host-id", &parsed.HostId},
      {"--lease", &parsed.Lease},
      {"--from", &parsed.From},
      {"--to", &parsed.To},
      {"--port", &parsed.Port},
      {"--program", &parsed.Program},
      {"--retry-delay", &parsed.RetryDelay},
      {"--attempts", &parsed.Attempts},
      {"--config", &parsed.Config},
      {"--on-filed", &parsed.OnFiled},
      {"--priority", &parsed.Priority},
      {"--expires", &parsed.Expires},
      {"--warning-age", &parsed.WarningAge},
      {"--critical-age", &parsed.CriticalAge},
      {"--min-ready", &parsed.MinReady}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first entry of Rest is add's recipient, and after it even an option's name is text: "add
    // --priority low NUMBER call --once" leaves NUMBER, call and --once in Rest, and Once stays
    // false. An option meant for add has to come before the recipient.
    if (command == "add" && !parsed.Rest.empty()) {
      parsed.Rest.push_back(arg);
      continue;
    }
    std::string* target = nullptr;
    for (const auto& [name, field] : valued) {
      // An option that belongs to another command leaves target null and ends in the
      // unknown-option branch below, as "list --priority high" does.
      if (arg == name && Takes(command, name)) target = field;
    }
    if (target) {
      // The next argument is taken whatever it looks like: "--expires --no-expires" makes
      // "--no-expires" the value. Only the end of the arguments counts as a missing value.
      if (i + 1 == args.size()) {
        problem = Formatted(Translated("%s needs a value"), {arg});
        return std::nullopt;
      }
      *target = args[++i];
      // Compared by address, so --config "" is noted as given although the field stays empty.
      parsed.ConfigGiven = parsed.ConfigGiven || target == &parsed.Config;
    } else if (arg == "--once" && Takes(command, arg)) {
      parsed.Once = true;
    } else if (arg == "--json" && Takes(command, arg)) {
      parsed.Json = true;
    } else if (arg == "--all" && Takes(command, arg)) {
      parsed.All = true;
    } else if (arg == "--no-expires" && Takes(command, arg)) {
      parsed.NoExpires = true;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-" && !(command == "add" && parsed.Rest.size())) {
      problem = Formatted(Translated("unknown option %s for %s"), {arg, command});
      return std::nullopt;
    } else {
      // A lone "-" comes here too, as a word. How many words a command takes is checked where it
      // is carried out.
      parsed.Rest.push_back(arg);
    }
  }
  return parsed;
}

std::string ProgramBeside() {
  const std::string self = ParamStr(0);
  // For /usr/bin/ostrel-queue rfind gives 8, and the first 9 characters plus "ostrel" make
  // /usr/bin/ostrel. Without a slash npos + 1 wraps to 0, and the bare name "ostrel" is left.
  return self.substr(0, self.rfind('/') + 1) + "ostrel";
}

// Absolute, as the worker runs its calls and hooks from other folders.
std::string Absolute(const std::string& path) {
  // "" stays "", as it means that nothing was given; a path that is absolute already is returned
  // untouched.
  if (path.empty() || path[0] == '/') return path;
  // From /srv, "bin/../hooks/done" becomes /srv/hooks/done. The ".." is folded as text, without
  // following links.
  return std::filesystem::absolute(path).lexically_normal().string();
}

// The worker's values from the command line: --config names the file
// (/etc/ostrel/queue.conf when not given; "" none), the other options win over
// it. The exit code of a usage error, or nothing.
std::optional<int> SettingsOf(const TArguments& args, queue::TSettingsSources& sources) {
  // The lowest layer: it holds unless the file or the command line names a program.
  sources.Defaults.Program = ProgramBeside();
  // The default file may be missing, while one named by --config must exist. An empty path makes
  // ReadSettings skip the file.
  sources.Path = args.ConfigGiven ? args.Config : queue::kDefaultConfig;
  sources.Required = args.ConfigGiven;
  // Kept apart from the defaults instead of merged into them, so that each new reading of the file
  // can lay the options over it again.
  queue::TQueueConfig& given = sources.CommandLine;
  if (!args.RetryDelay.empty()) {
    given.RetryDelay = queue::RetryDelayValue(args.RetryDelay);
    // Refused at once: a nullopt left in place would pass for an option not given, and the file's
    // value would be used silently.
    if (!given.RetryDelay) return Usage(Translated("--retry-delay needs a number of seconds from 0 to 86400"));
  }
  if (!args.Attempts.empty()) {
    given.Attempts = queue::AttemptsValue(args.Attempts);
    if (!given.Attempts) return Usage(Translated("--attempts needs a number from 1 to 1000"));
  }
  if (!args.Program.empty()) given.Program = Absolute(args.Program);
  if (!args.OnFiled.empty()) given.OnFiled = Absolute(args.OnFiled);
  return std::nullopt;
}

int Run(const TArguments& args) {
  if (args.Port.empty()) return Usage(Translated("run needs --port DEVICE"));
  if (!args.Rest.empty()) return Usage(Formatted(Translated("unexpected argument %s"), {args.Rest.front()}));
  queue::TSettingsSources sources;
  if (const auto usage = SettingsOf(args, sources)) return *usage;
  queue::TWorkerOptions options;
  options.Spool = queue::SpoolAt(args.Spool);
  options.Modem = args.Port;
  options.Program = sources.Defaults.Program;
  options.Once = args.Once;
  // The path goes on, not the file's values: up to here only the command line's options have been
  // checked, and the file has not been read for these settings.
  options.ConfigPath = sources.Path;
  options.ConfigRequired = sources.Required;
  options.CommandLine = sources.CommandLine;
  return queue::RunWorker(options);
}

// The probe's limits; a usage error is UNKNOWN, as monitoring systems expect.
int Check(queue::TStoreReader& store, const TArguments& args) {
  queue::TCheckLimits limits;
  const std::pair<const std::string*, std::optional<long>*> ages[] = {{&args.WarningAge, &limits.WarningAge},
                                                                     {&args.CriticalAge, &limits.CriticalAge}};
  for (const auto& [text, age] : ages) {
    // An option not given leaves its limit as TCheckLimits sets it.
    if (text->empty()) continue;
    const auto seconds = queue::BoundedNumber(*text, 0, 100000000);
    // The comma runs Usage for its message, drops its 2 and returns 3.
    if (!seconds) return Usage(Translated("--warning-age and --critical-age need a number of seconds")), 3;
    *age = *seconds;
  }
  if (!args.MinReady.empty()) {
    const auto ready = queue::BoundedNumber(args.MinReady, 0, 1000);
    if (!ready) return Usage(Translated("--min-ready needs a number from 0 to 1000")), 3;
    limits.MinReady = *ready;
  }
  if (!args.Rest.empty()) return Usage(Formatted(Translated("unexpected argument %s"), {args.Rest.front()})), 3;
  return queue::CheckQueue(store, limits);
}

// run over a database: the worker of the PostgreSQL store.
int RunOverDatabase(const std::string& url, const TArguments& args, const std::string& host_id) {
  if (args.Port.empty()) return Usage(Translated("run needs --port DEVICE"));
  if (!args.Rest.empty()) return Usage(Formatted(Translated("unexpected argument %s"), {args.Rest.front()}));
  queue::pg::TStoreWorkerOptions options;
  options.Url = url;
  // --host-id wins over the file's HostId=; with neither, HostId is handed "".
  options.HostId = queue::pg::HostId(!args.HostId.empty() ? args.HostId : host_id);
  options.StateFolder = Absolute(args.State.empty() ? queue::pg::kDefaultStateFolder : args.State);
  options.Modem = args.Port;
  if (const auto usage = SettingsOf(args, options.Settings)) return *usage;
  options.Once = args.Once;
  if (!args.Lease.empty()) {
    // At least 3, because the renewal time below is a whole-number third: 3 gives 1 second, 100
    // gives 33, while 2 would give 0.
    const auto lease = queue::BoundedNumber(args.Lease, 3, 3600);
    if (!lease) return Usage(Translated("--lease needs a number of seconds from 3 to 3600"));
    options.LeaseSeconds = *lease;
  }
  // Renewed at a third of the lease: two renewals may fail before it runs out.
  options.RenewSeconds = options.LeaseSeconds / 3;
  return queue::pg::RunStoreWorker(options);
}

int RetryOverDatabase(const std::string& url, const TArguments& args) {
  if (args.Rest.size() != 1) return Usage(Translated("retry needs one id"));
  if (args.NoExpires && !args.Expires.empty()) {
    return Usage(Translated("retry takes --expires or --no-expires, not both"));
  }
  std::optional<long> expires_in;
  if (!args.Expires.empty()) {
    // Only a duration, where add also takes a date. A text that does not read ends with 2 before
    // the database is connected.
    expires_in = queue::ParseDuration(args.Expires);
    if (!expires_in) {
      std::cerr << "ostrel-queue: " << Translated("--expires needs a duration: 90s, 15m, 2h or 1d") << std::endl;
      return 2;
    }
  }
  queue::pg::TPgStore store(url);
  std::string reason = store.Connect();
  bool refused = false;
  // Asked only when Connect gave no reason. refused stays false when the connection fails, so that
  // ends with 1, and 2 is left for a message that Retry itself refuses.
  if (reason.empty()) reason = store.Retry(args.Rest[0], expires_in, args.NoExpires, &refused);
  if (reason.empty()) {
    std::cout << args.Rest[0] << std::endl;
    return 0;
  }
  std::cerr << "ostrel-queue: " << reason << std::endl;
  return refused ? 2 : 1;
}

// The commands over a PostgreSQL store.
int OverDatabase(const std::string& command, const std::string& url, const TArguments& args,
                 const std::string& host_id) {
  if (command == "init") {
    if (!args.Rest.empty()) return Usage(Formatted(Translated("unexpected argument %s"), {args.Rest.front()}));
    return queue::pg::InitStore(url);
  }
  if (command == "run") return RunOverDatabase(url, args, host_id);
  if (command == "add") {
    if (args.Rest.size() < 2) return Usage(Translated("add needs a recipient and at least one word"));
    return queue::pg::AddToStore(url, {args.Priority, args.Expires}, args.Rest[0],
                                 {args.Rest.begin() + 1, args.Rest.end()});
  }
  // init, run and add work from the URL. The reports below see this store as a TStoreReader, the
  // interface through which the same functions can serve a folder.
  queue::pg::TDatabaseStore store(url);
  if (command == "status") {
    if (!args.Rest.empty()) return Usage(Formatted(Translated("unexpected argument %s"), {args.Rest.front()}));
    return queue::ShowStatus(store, args.Json);
  }
  if (command == "list") {
    if (args.Rest.size() > 1) return Usage(Translated("list takes at most one state"));
    return queue::ListMessages(store, args.Rest.empty() ? "" : args.Rest[0], args.Json);
  }
  if (command == "show") {
    if (args.Rest.size() != 1) return Usage(Translated("show needs one id"));
    return queue::ShowMessage(store, args.Rest[0], args.Json);
  }
  if (command == "check") return Check(store, args);
  // What is left is retry: main lets in only the names in kCommands, and Command sends migrate
  // elsewhere. A command added to that list without a branch here would run as a retry.
  return RetryOverDatabase(url, args);
}

int Migrate(const TArguments& args) {
  // An empty --from is refused here, not read as the default spool.
  if (args.From.empty() || !queue::pg::IsDatabaseUrl(args.To)) {
    return Usage(Translated("migrate needs --from DIR and --to URL, a postgresql:// address"));
  }
  if (!args.Rest.empty()) return Usage(Formatted(Translated("unexpected argument %s"), {args.Rest.front()}));
  // --to comes from the command line alone, so a refusal stands here whatever its reason; Command
  // makes an exception for a URL from elsewhere.
  if (std::string refusal = queue::pg::PasswordRefusal(args.To); !refusal.empty()) {
    std::cerr << "ostrel-queue: " << refusal << std::endl;
    return 2;
  }
  return queue::pg::Migrate(args.From, args.To, args.All);
}


// Looks at the read bit for others, not at the group's. A path that stat cannot reach gives false.
bool OthersMayRead(const std::string& path) {
  struct stat file{};
  return ::stat(path.c_str(), &file) == 0 && (file.st_mode & S_IROTH);
}

// Finds the store first, then hands the command to its database form or its folder form. Errors
// found on the way end with 2, or with 3 for check, whose exit status a monitoring system reads.
int Command(const std::string& command, const TArguments& args) {
  // Before the store is looked for: $OSTREL_STORE and Store= have no say in a move between two
  // ends named on the command line.
  if (command == "migrate") return Migrate(args);
  // Null when unset. A variable set to "" still counts as set: it hides Store= and leads to a
  // folder spool.
  const char* environment = std::getenv("OSTREL_STORE");
  const std::string config_path = args.Config.empty() ? queue::kDefaultConfig : args.Config;
  const queue::TStoreKeys keys = queue::ReadStoreKeys(config_path);
  // --store, then --spool, then $OSTREL_STORE, then Store=, then $OSTREL_SPOOL.
  const std::string store = !args.Store.empty()  ? args.Store
                            : !args.Spool.empty() ? ""
                            : environment         ? environment
                                                  : keys.Store;
  // With --spool given and no --store, store is "" here, so a database named by the environment or
  // the file is passed over and the command works on a folder.
  if (queue::pg::IsDatabaseUrl(store)) {
    // A password is readable by every user on the command line (/proc/PID/cmdline)
    // and in a configuration others may read; in the environment, by the user alone.
    const std::string refusal = queue::pg::PasswordRefusal(store);
    // --spool needs no look here: without --store it would have left store empty, and this branch
    // would not be reached.
    const bool from_file = args.Store.empty() && !environment;
    if (from_file && queue::pg::HoldsPassword(store) && OthersMayRead(config_path)) {
      std::cerr << "ostrel-queue: " << config_path << ": "
                << Translated("Store= holds a password and others may read the file: put the password in libpq's "
                              "password file (PGPASSFILE), or make the file readable by its owner and group alone")
                << std::endl;
      return command == "check" ? 3 : 2;
    }
    // A URL from --store is held to any refusal. One from the environment or the file is held to
    // it only when it holds no password: a password is accepted there, the file's read bit having
    // been looked at above.
    if (!refusal.empty() && (!args.Store.empty() || !queue::pg::HoldsPassword(store))) {
      std::cerr << "ostrel-queue: " << refusal << std::endl;
      return command == "check" ? 3 : 2;
    }
    return OverDatabase(command, store, args, keys.HostId);
  }
  // A database URL has returned above, so what remains is a folder or nothing named, and init
  // works on neither.
  if (command == "init") return Usage(Translated("init needs --store URL, a postgresql:// address"));
  const queue::TSpool spool = queue::SpoolAt(!args.Spool.empty() || store.empty() ? args.Spool : store);
  const auto unexpected = [&] { return Usage(Formatted(Translated("unexpected argument %s"), {args.Rest.front()})); };
  if (command == "run") return Run(args);
  if (command == "check") {
    // Wrapped as a TStoreReader, so that Check has one body for both kinds of store.
    queue::TFolderStore folder(spool);
    return Check(folder, args);
  }
  if (command == "add") {
    // Two at least, as the recipient is read from Rest[0] and the words begin right after it.
    if (args.Rest.size() < 2) return Usage(Translated("add needs a recipient and at least one word"));
    return queue::AddMessage(spool, {args.Priority, args.Expires}, args.Rest[0],
                             {args.Rest.begin() + 1, args.Rest.end()});
  }
  if (command == "status") {
    if (!args.Rest.empty()) return unexpected();
    return queue::ShowStatus(spool, args.Json);
  }
  if (command == "list") {
    if (args.Rest.size() > 1) return Usage(Translated("list takes at most one state"));
    return queue::ListMessages(spool, args.Rest.empty() ? "" : args.Rest[0], args.Json);
  }
  if (command == "show") {
    if (args.Rest.size() != 1) return Usage(Translated("show needs one id"));
    return queue::ShowMessage(spool, args.Rest[0], args.Json);
  }
  // Only retry comes this far; the other commands have returned above.
  if (args.Rest.size() != 1) return Usage(Translated("retry needs one id"));
  if (args.NoExpires && !args.Expires.empty()) {
    return Usage(Translated("retry takes --expires or --no-expires, not both"));
  }
  // The text of --expires goes on unparsed, while RetryOverDatabase turns it into seconds itself.
  return queue::RetryMessage(spool, args.Rest[0], {args.Expires, args.NoExpires});
}

}  // namespace

int main(int argc, char** argv) {
  // Only for the executable's own path: the arguments stay the caller's bytes.
  // The queue writes no causes of its own: without its path (no /proc) there
  // is no program beside it, and a call that cannot start fails as such.
  TCauseLog causes;
  SetCommandLine(argc > 0 ? 1 : 0, argv, causes);
  // With argc 0 there is no program name to skip, and the range is empty instead of starting past
  // its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Standard error in the user's language; a worker's lines are its system
  // log's too, English whatever the locale (the system's reasons included).
  if (args.empty() || args[0] != "run") UseUserLanguage(OSTREL_LOCALE_DIR);
  // Only as the sole argument: "add --help" goes on to Parse, which refuses it as an unknown
  // option.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage << kHelp;
    return 0;
  }
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
    std::cout << "ostrel-queue " OSTREL_QUEUE_VERSION "\n";
    return 0;
  }
  if (args.empty()) return Usage(Translated("no command"));
  // Copied before the erase, which moves the later arguments down into its place.
  const std::string command = args[0];
  args.erase(args.begin());
  static const std::vector<std::string> kCommands = {"add", "run", "status", "list", "show", "check", "retry", "init",
                                                     "migrate"};
  // This check is what lets Command and OverDatabase treat their last case as retry without asking
  // for the name.
  if (std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end()) {
    return Usage(Formatted(Translated("unknown command %s"), {command}));
  }
  std::string problem;
  const auto parsed = Parse(command, args, problem);
  // For check the comma prints the problem and returns 3, UNKNOWN, in place of Usage's 2.
  if (!parsed) return command == "check" ? (Usage(problem), 3) : Usage(problem);
  return Command(command, *parsed);
}
