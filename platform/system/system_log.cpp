#include "platform/system/system_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int Priority(TLogLevel level) {
  switch (level) {
    case TLogLevel::llError:
      return LOG_ERR;
    case TLogLevel::llWarning:
      return LOG_WARNING;
    case TLogLevel::llInfo:
      break;
  }
  return LOG_INFO;
}

// The line as syslog(3) sends it to /dev/log: "<PRI>Mmm dd hh:mm:ss ident[pid]: text",
// the month in English whatever the locale.
std::string Rfc3164Line(int priority, const std::string& text, const char* ident) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char header[64];
  std::snprintf(header, sizeof(header), "<%d>%s %2d %02d:%02d:%02d %s[%d]: ", LOG_USER | priority,
                kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, ident, static_cast<int>(getpid()));
  return header + text;
}

void SendToSocket(const char* path, const std::string& line) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof(address.sun_path)) return;
  std::strcpy(address.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Like syslog(3): a log nobody listens to loses the line, the run goes on.
  sendto(fd, line.data(), line.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
         sizeof(address));
  close(fd);
}

}  // namespace

void WriteSystemLog(TLogLevel level, const std::string& utf8_line, const char* ident) {
  const char* socket_path = std::getenv("OSTREL_SYSLOG_SOCKET");
  if (socket_path && *socket_path) {
    SendToSocket(socket_path, Rfc3164Line(Priority(level), utf8_line, ident));
    return;
  }
  openlog(ident, LOG_PID, LOG_USER);
  syslog(Priority(level), "%s", utf8_line.c_str());
  closelog();
}
