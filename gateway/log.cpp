#include "gateway/log.h"

#include <unistd.h>

namespace gateway {

void Log(const std::string& line) {
  const std::string whole = "ostrel-gateway: " + line + "\n";
  // One write: lines of several threads never interleave.
  if (::write(STDERR_FILENO, whole.data(), whole.size()) < 0) {
    // Nowhere else to say it: standard error is the log.
  }
}

void TRefusalLog::Refused(const std::string& client, const std::string& line, std::time_t now) {
  std::string logged;
  {
    std::lock_guard lock(mutex_);
    // Forget clients quiet for a minute, so the map stays as small as the traffic.
    if (clients_.size() > 4096) std::erase_if(clients_, [&](const auto& entry) { return entry.second.Logged + 60 <= now; });
    TClient& entry = clients_[client];
    if (entry.Logged + 60 > now) {
      ++entry.LeftOut;
      return;
    }
    logged = line;
    if (entry.LeftOut) logged += " (" + std::to_string(entry.LeftOut) + " more refusals of this client left out)";
    entry = {now, 0};
  }
  Log(logged);
}

}  // namespace gateway
