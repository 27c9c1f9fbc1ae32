/*
 * Turns the INI file and the command line's options into the values a worker runs with.
 * ReadSettings goes up in layers: the defaults, then what ReadQueueConfig takes from the file,
 * then the command line, each laid over the last by Applied. An unset key stays nullopt and lets
 * the lower value through; a value that does not read ends the reading with a problem text, so a
 * half-read file is not used. ReadStoreKeys is a separate look at the same section that reports no
 * problems.
 */
#include "queue/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "platform/classlib/inifiles.h"
#include "platform/system/diagnostics.h"
#include "platform/system/text.h"
#include "queue/spool.h"

namespace queue {

namespace {

constexpr char kSection[] = "queue";


// A key's value, or nothing when the file does not set it.
std::optional<std::string> Value(const TIniFile& file, const char* key) {
  // No default text can be told apart from a value: two differing defaults can.
  const std::string a = file.ReadString(kSection, key, "\x01"), b = file.ReadString(kSection, key, "\x02");
  // A key that is set gives its own text both times; an unset one gives back the two defaults,
  // which differ.
  if (a != b) return std::nullopt;
  return a;
}

// A program named by the file: absolute, since it is run without a shell or
// a search of PATH.
std::string ProgramProblem(const std::string& key, const std::string& path) {
  // Checked first, and its text leaves the value out, so bytes that are not UTF-8 do not get into
  // the message.
  if (!ValidUtf8(path)) return key + " is not UTF-8";
  // An empty path passes: for OnFiled it means no hook, and for Program Applied skips it.
  if (!path.empty() && path[0] != '/') return key + "=" + path + ": an absolute path is needed";
  return "";
}

}  // namespace

std::optional<int> BoundedNumber(const std::string& text, int low, int high) {
  // Nine digits at most keep the value within an int (999999999 fits), so from_chars cannot
  // overflow and its result needs no look. Signs and spaces are refused; "007" reads as 7.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value < low || value > high) return std::nullopt;
  return value;
}

std::optional<int> RetryDelayValue(const std::string& text) { return BoundedNumber(text, 0, 86400); }
std::optional<int> AttemptsValue(const std::string& text) { return BoundedNumber(text, 1, 1000); }

TQueueSettings Applied(TQueueSettings settings, const TQueueConfig& config) {
  if (config.RetryDelay) settings.RetryDelay = *config.RetryDelay;
  if (config.Attempts) settings.Attempts = *config.Attempts;
  if (config.OnFiled) settings.OnFiled = *config.OnFiled;
  // An empty Program leaves the lower one in place, unlike OnFiled, where "" replaces the program
  // below and so turns the hook off.
  if (config.Program && !config.Program->empty()) settings.Program = *config.Program;
  return settings;
}

TSettingsRead ReadSettings(const TSettingsSources& sources) {
  TQueueConfig file;
  if (!sources.Path.empty()) {
    const TConfigRead read = ReadQueueConfig(sources.Path, sources.Required);
    if (!read.Config) return {std::nullopt, read.Problem};
    file = *read.Config;
  }
  return {Applied(Applied(sources.Defaults, file), sources.CommandLine), ""};
}

std::string ReloadLine(const TSettingsRead& read) {
  if (!read.Settings) return "configuration not reloaded, the values in use are kept: " + read.Problem;
  const TQueueSettings& settings = *read.Settings;
  return "configuration reloaded: RetryDelay=" + std::to_string(settings.RetryDelay) +
         " Attempts=" + std::to_string(settings.Attempts) + " OnFiled=" + EscapeForDiagnostic(settings.OnFiled) +
         " Program=" + EscapeForDiagnostic(settings.Program);
}

TConfigRead ReadQueueConfig(const std::string& path, bool required) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    // A file that does not exist may be passed over; one out of reach for another reason, such as
    // a folder without search permission, is a problem even when it is not required.
    if (errno == ENOENT && !required) return {TQueueConfig{}, ""};
    return {std::nullopt, "cannot read " + path + ": " + SystemText(errno)};
  }
  const TIniFile file(path);
  if (!file.Unread().English.empty()) return {std::nullopt, "cannot read " + path + ": " + file.Unread().English};
  TQueueConfig config;
  const auto problem = [&](const std::string& text) { return TConfigRead{std::nullopt, path + ": " + text}; };
  if (const auto text = Value(file, "RetryDelay")) {
    config.RetryDelay = RetryDelayValue(*text);
    if (!config.RetryDelay) return problem("RetryDelay=" + *text + ": a number of seconds from 0 to 86400 is needed");
  }
  if (const auto text = Value(file, "Attempts")) {
    config.Attempts = AttemptsValue(*text);
    if (!config.Attempts) return problem("Attempts=" + *text + ": a number from 1 to 1000 is needed");
  }
  for (const auto& [key, field] : {std::pair<const char*, std::optional<std::string>*>{"OnFiled", &config.OnFiled},
                                   {"Program", &config.Program}}) {
    const auto text = Value(file, key);
    if (!text) continue;
    if (std::string reason = ProgramProblem(key, *text); !reason.empty()) return problem(reason);
    *field = *text;
  }
  return {config, ""};
}

TStoreKeys ReadStoreKeys(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return {};
  const TIniFile file(path);
  return {Value(file, "Store").value_or(""), Value(file, "HostId").value_or("")};
}

}  // namespace queue
