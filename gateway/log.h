#pragma once
// The gateway's log: lines on standard error, which systemd's journal keeps.
// A refusal is logged once per client and minute, so a client that retries
// in a loop cannot flood the journal.

#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace gateway {

/// Writes "ostrel-gateway: LINE" whole, whatever other threads write.
void Log(const std::string& line);

class TRefusalLog {
 public:
  /// Logs `line` unless `client` had a refusal logged in the last minute;
  /// the first line after such a minute says how many were left out.
  void Refused(const std::string& client, const std::string& line, std::time_t now);

 private:
  struct TClient {
    std::time_t Logged = 0;
    unsigned LeftOut = 0;
  };
  std::mutex mutex_;
  std::map<std::string, TClient> clients_;
};

}  // namespace gateway
