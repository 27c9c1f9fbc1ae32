#pragma once
// A private stand-in for /dev/log: a datagram socket in a folder of its own,
// which the program writes to when OSTREL_SYSLOG_SOCKET names it.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"

namespace support {

class TSyslogSocket {
 public:
  TSyslogSocket() : path_(folder_.File("log")) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    // A program run as another user may write to it too.
    chmod(folder_.Path().c_str(), 0755);
    chmod(path_.c_str(), 0666);
  }
  ~TSyslogSocket() {
    if (fd_ >= 0) close(fd_);
  }
  TSyslogSocket(const TSyslogSocket&) = delete;
  TSyslogSocket& operator=(const TSyslogSocket&) = delete;

  const std::string& Path() const { return path_; }
  /// The variable that sends the program's system log line here.
  std::string Variable() const { return "OSTREL_SYSLOG_SOCKET=" + path_; }

  /// The lines received so far, waiting up to `timeout_ms` for the first one.
  std::vector<std::string> Lines(int timeout_ms = 2000) const {
    std::vector<std::string> lines;
    for (int wait = timeout_ms;; wait = 0) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, wait) <= 0) return lines;
      char buffer[8192];
      const ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
      if (got < 0) return lines;
      lines.emplace_back(buffer, static_cast<size_t>(got));
    }
  }

 private:
  TempDir folder_;
  std::string path_;
  int fd_ = -1;
};

/// `text` with every digit written as "#", to compare dates and times by their shape.
inline std::string DigitsAsHashes(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); },
      '#');
  return text;
}

/// A line in the format of syslog(3): "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT".
struct TSyslogLine {
  int priority = -1;
  std::string ident;
  long pid = -1;
  std::string text;
  bool operator==(const TSyslogLine&) const = default;
};

/// The parts of `line`, or nothing when it is not in that format (the month
/// in English, the day padded with a blank).
inline std::optional<TSyslogLine> ParseSyslogLine(const std::string& line) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const size_t close = line.find('>');
  if (line.empty() || line[0] != '<' || close == std::string::npos || close < 2 || close > 4) {
    return std::nullopt;
  }
  const std::string priority = line.substr(1, close - 1);
  // "Mmm dd hh:mm:ss ", the day's first digit a blank below 10.
  const std::string stamp = line.substr(close + 1, 16);
  const std::string month = stamp.substr(0, 3);
  const size_t month_at = kMonths.find(month);
  if (DigitsAsHashes(priority) != std::string(priority.size(), '#') || stamp.size() != 16 ||
      month_at == std::string_view::npos || month_at % 3 != 0 ||
      DigitsAsHashes(stamp.substr(3)) != (stamp[4] == ' ' ? "  # ##:##:## " : " ## ##:##:## ")) {
    return std::nullopt;
  }
  const size_t ident_at = close + 17;
  const size_t open = line.find('[', ident_at);
  const size_t end = line.find("]: ", open);
  if (open == std::string::npos || end == std::string::npos || open == ident_at ||
      end == open + 1) {
    return std::nullopt;
  }
  const std::string pid = line.substr(open + 1, end - open - 1);
  if (DigitsAsHashes(pid) != std::string(pid.size(), '#')) return std::nullopt;
  return TSyslogLine{std::stoi(priority), line.substr(ident_at, open - ident_at), std::stol(pid),
                     line.substr(end + 3)};
}

}  // namespace support
