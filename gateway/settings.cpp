/*
 * Turns the program's arguments and an INI file into one TSettings. ParseCommandLine comes first,
 * as its result names the file that LoadSettings reads. LoadSettings starts from the defaults,
 * puts the environment, then the file over them, checks the result and lays the command line on
 * top. A refusal leaves a one-line reason in `problem` and returns nothing. The settings keep the
 * parsed file, so that Route can look up its sections later.
 */
#include "gateway/settings.h"

#include <sys/stat.h>

#include <cstdlib>

#include "queue/config.h"
#include "queue/pg/commands.h"

namespace gateway {

namespace {

constexpr char kSection[] = "gateway";

// A file that stat cannot reach counts as one others may not read.
bool OthersMayRead(const std::string& path) {
  struct stat file{};
  return ::stat(path.c_str(), &file) == 0 && (file.st_mode & S_IROTH);
}

// An absent or empty key succeeds and leaves `value` at its default. Timeout=0 with the range 1 to
// 3600 returns false, with `value` untouched.
bool ReadNumber(const TIniFile& file, const std::string& key, int low, int high, int& value,
                std::string& problem) {
  const std::string text = file.ReadString(kSection, key, "");
  if (text.empty()) return true;
  const auto number = queue::BoundedNumber(text, low, high);
  if (!number) {
    problem = file.FileName() + ": " + key + "=" + text + ": a number from " + std::to_string(low) +
              " to " + std::to_string(high) + " is needed";
    return false;
  }
  value = *number;
  return true;
}

bool IsPriority(const std::string& text) { return text == "high" || text == "normal" || text == "low"; }

}  // namespace

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  // The added comma closes the last item, which would otherwise never be pushed.
  for (const char c : text + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      // Separators in a row give no empty items: in "a, b" the comma pushes "a" and the blank then
      // finds nothing to push.
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return items;
}

std::optional<TCommandLine> ParseCommandLine(const std::vector<std::string>& args, std::string& problem) {
  TCommandLine parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg != "--config" && arg != "--spool" && arg != "--store" && arg != "--listen" && arg != "--tokens") {
      problem = "unknown argument " + arg;
      return std::nullopt;
    }
    // An empty value is refused like a missing one, so an empty field in the result can only mean
    // that the option was not given; LoadSettings relies on this.
    if (i + 1 == args.size() || args[i + 1].empty()) {
      problem = arg + " needs a value";
      return std::nullopt;
    }
    const std::string& value = args[++i];
    if (arg == "--config") parsed.Config = value;
    if (arg == "--spool") parsed.Spool = value;
    if (arg == "--store") parsed.Store = value;
    if (arg == "--tokens") parsed.Tokens = value;
    // Repeated --listen options add up, while for the other options the last one wins.
    if (arg == "--listen") parsed.Listen.push_back(value);
  }
  return parsed;
}

// Needs `File` to be set, as LoadSettings does. A section without To= counts as no route.
std::optional<TRoute> TSettings::Route(const std::string& name) const {
  const std::string section = "route " + name;
  const std::string to = File->ReadString(section, "To", "");
  if (name.empty() || to.empty()) return std::nullopt;
  TRoute route;
  route.Recipients = SplitList(to);
  const std::string firing = File->ReadString(section, "FiringPriority", "");
  const std::string resolved = File->ReadString(section, "ResolvedPriority", "");
  // Other text, "High" included, keeps the default priority of TRoute.
  if (IsPriority(firing)) route.FiringPriority = firing;
  if (IsPriority(resolved)) route.ResolvedPriority = resolved;
  return route;
}

std::string StoreOf(const TSettings& settings) {
  if (!settings.Store.empty()) return settings.Store;
  if (!settings.Spool.empty()) return settings.Spool;
  const char* store = std::getenv("OSTREL_STORE");
  // getenv gives null for an unset variable, from which no std::string may be built.
  return store ? store : "";
}

std::optional<TSettings> LoadSettings(const TCommandLine& command_line, std::string& problem) {
  TSettings settings;
  settings.File = std::make_shared<TIniFile>(command_line.Config);
  const TIniFile& file = *settings.File;
  if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
    // systemd's StateDirectory=, the first of its folders.
    const std::string folders = state;
    // "/a:/b" gives "/a"; without a colon find returns npos and substr keeps the whole text.
    settings.State = folders.substr(0, folders.find(':'));
  }
  // The present value is passed as the default, so a key the file lacks changes nothing.
  const auto text = [&](const char* key, std::string& value) { value = file.ReadString(kSection, key, value); };
  text("Spool", settings.Spool);
  text("Store", settings.Store);
  text("Tokens", settings.Tokens);
  text("StateDirectory", settings.State);
  text("Certificate", settings.Certificate);
  text("Key", settings.Key);
  settings.Listen = SplitList(file.ReadString(kSection, "Listen", ""));
  for (const auto& endpoint : SplitList(file.ReadString(kSection, "ProtectedEndpoints", ""))) {
    if (endpoint != "/metrics" && endpoint != "/healthz" && endpoint != "/readyz") {
      problem = command_line.Config + ": ProtectedEndpoints: " + endpoint +
                " is none of /metrics, /healthz, /readyz";
      return std::nullopt;
    }
    settings.Protected.insert(endpoint);
  }
  if (!ReadNumber(file, "MaxConnections", 1, 100000, settings.MaxConnections, problem) ||
      !ReadNumber(file, "ConnectionsPerClient", 1, 100000, settings.ConnectionsPerClient, problem) ||
      !ReadNumber(file, "Timeout", 1, 3600, settings.Timeout, problem)) {
    return std::nullopt;
  }
  // True when just one of the two is set; both or neither pass.
  if (settings.Certificate.empty() != settings.Key.empty()) {
    problem = command_line.Config + ": TLS needs both Certificate= and Key=";
    return std::nullopt;
  }
  // Checked before the command line is applied: the password stands in the file even when --store
  // replaces its value.
  if (queue::pg::HoldsPassword(settings.Store) && OthersMayRead(command_line.Config)) {
    problem = command_line.Config + ": Store= holds a password and others may read the file: put the password "
              "in libpq's password file (PGPASSFILE), or make the file readable by its owner and group alone";
    return std::nullopt;
  }
  if (queue::pg::HoldsPassword(command_line.Store)) {
    problem = "--store holds a password, which every user of this host can read: put it in libpq's password "
              "file (PGPASSFILE)";
    return std::nullopt;
  }
  // StoreOf prefers Store to Spool, so the file's Store must be cleared for --spool to take
  // effect. Store is set from the command line after this, so --store wins when both are given.
  if (!command_line.Spool.empty()) {
    settings.Spool = command_line.Spool;
    settings.Store.clear();  // the command line's folder over the file's store
  }
  if (!command_line.Store.empty()) settings.Store = command_line.Store;
  if (!command_line.Tokens.empty()) settings.Tokens = command_line.Tokens;
  // Replaces the file's list as a whole rather than adding to it.
  if (!command_line.Listen.empty()) settings.Listen = command_line.Listen;
  return settings;
}

}  // namespace gateway
