#pragma once
// The workers' configuration, /etc/ostrel/queue.conf: INI form, UTF-8,
// section [queue]. Read at start and again on SIGHUP; the command line's
// options win over it.

#include <optional>
#include <string>

namespace queue {

inline constexpr char kDefaultConfig[] = "/etc/ostrel/queue.conf";

/// What a configuration (or the command line) sets; unset keys leave the
/// value below them.
struct TQueueConfig {
  std::optional<int> RetryDelay;       // RetryDelay=SECONDS
  std::optional<int> Attempts;         // Attempts=N
  std::optional<std::string> OnFiled;  // OnFiled=PROGRAM ("" none)
  std::optional<std::string> Program;  // Program=PATH
};

/// The values a worker runs with.
struct TQueueSettings {
  int RetryDelay = 60;
  int Attempts = 5;
  std::string OnFiled;
  std::string Program;
};

/// `config` over `settings`.
TQueueSettings Applied(TQueueSettings settings, const TQueueConfig& config);

/// Where a worker's values come from, at start and on SIGHUP: the file's over
/// the defaults, the command line's over the file's.
struct TSettingsSources {
  TQueueSettings Defaults;
  std::string Path;        // "" no file
  bool Required = false;   // named by --config: it must exist
  TQueueConfig CommandLine;
};
struct TSettingsRead {
  std::optional<TQueueSettings> Settings;
  std::string Problem;  // why the file does not read, English
};
TSettingsRead ReadSettings(const TSettingsSources& sources);

/// SIGHUP's line: the values now in use, or why those in use are kept.
std::string ReloadLine(const TSettingsRead& read);

struct TConfigRead {
  std::optional<TQueueConfig> Config;
  std::string Problem;  // why the file does not read, English
};
/// Reads `path`. A missing file is an empty configuration unless `required`
/// (named by --config); a value that does not read is a problem, and nothing
/// of the file is taken then.
TConfigRead ReadQueueConfig(const std::string& path, bool required);

/// Where the messages are kept: Store=FOLDER or postgresql://..., and this
/// host's HostId= over a database; "" where unset or the file does not read.
struct TStoreKeys {
  std::string Store, HostId;
};
TStoreKeys ReadStoreKeys(const std::string& path);

/// The whole number `text` writes (digits alone, at most nine), when it lies
/// in [low, high].
std::optional<int> BoundedNumber(const std::string& text, int low, int high);

/// The values as the file and the command line write them; nothing when the
/// text is not one.
std::optional<int> RetryDelayValue(const std::string& text);  // 0 to 86400 seconds
std::optional<int> AttemptsValue(const std::string& text);    // 1 to 1000

}  // namespace queue
