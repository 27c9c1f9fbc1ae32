#pragma once
// What the gateway is told: its command line and /etc/ostrel/gateway.conf
// (INI form, section [gateway], one [route NAME] section per named route of
// the Alertmanager webhook). The command line wins over the file.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/classlib/inifiles.h"

namespace gateway {

/// Where the gateway listens when neither the command line, the file nor
/// systemd names a socket.
inline constexpr char kDefaultListen[] = "127.0.0.1:8460";

struct TCommandLine {
  std::string Config = "/etc/ostrel/gateway.conf";
  std::string Spool, Store, Tokens;
  std::vector<std::string> Listen;
};

struct TSettings;
/// The store the settings name: Store=, else Spool=, else $OSTREL_STORE.
std::string StoreOf(const TSettings& settings);

/// The command line, or nothing with `problem` set.
std::optional<TCommandLine> ParseCommandLine(const std::vector<std::string>& args, std::string& problem);

/// A named route: who gets the alerts and at which priorities.
struct TRoute {
  std::vector<std::string> Recipients;
  std::string FiringPriority = "high";
  std::string ResolvedPriority = "normal";
};

struct TSettings {
  std::string Spool;  // "" : $OSTREL_SPOOL, else /var/spool/ostrel
  std::string Store;  // a folder or a postgresql:// address, over Spool; "" : Spool, else $OSTREL_STORE
  std::vector<std::string> Listen;
  std::string Tokens = "/etc/ostrel/gateway.tokens";
  std::string State = "/var/lib/ostrel-gateway";
  std::string Certificate, Key;
  int MaxConnections = 256;
  int ConnectionsPerClient = 64;
  int Timeout = 30;
  std::set<std::string> Protected;  // of /metrics, /healthz, /readyz
  std::shared_ptr<const TIniFile> File;

  /// The route of that name, if the configuration has it.
  std::optional<TRoute> Route(const std::string& name) const;
};

/// The settings from the file the command line names, then the command line;
/// nothing with `problem` set for a value that cannot be used.
std::optional<TSettings> LoadSettings(const TCommandLine& command_line, std::string& problem);

/// "a, b ,c" or "a b c" as its items.
std::vector<std::string> SplitList(const std::string& text);

}  // namespace gateway
