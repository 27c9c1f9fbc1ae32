#pragma once
// A PostgreSQL server of a test's own: a cluster made by initdb in a
// temporary folder, listening on a socket folder of its own and a free
// loopback port, run as an unprivileged user (nobody when the test is root,
// which the server refuses to be). A guardian process started first stops
// the server and removes the folder once the test process is gone, however
// it ended (a failed assertion, a signal, SIGKILL), so no server outlives it.

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace support {

/// The folder of Debian's PostgreSQL server programs, or "" when none is installed.
inline std::string PostgresBinDir() {
  std::error_code ignored;
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ignored)) {
    if (std::filesystem::exists(entry.path() / "bin" / "initdb") &&
        std::filesystem::exists(entry.path() / "bin" / "pg_ctl")) {
      found.push_back(entry.path() / "bin");
    }
  }
  if (found.empty()) return "";
  std::sort(found.begin(), found.end());
  return found.back().string();  // the newest version
}

/// Runs `command` through the shell; its exit status, and what it printed in `output`.
inline int ShellStatus(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  const int status = ::pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// A loopback TCP port nobody listens on now.
inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

/// Where the server listens: loopback by default; `Launcher` runs pg_ctl (as
/// `ip netns exec NAME` in a network namespace), `Clients` a network its
/// clients connect from.
struct TServerPlace {
  std::string Launcher;
  std::string Address = "127.0.0.1";
  std::string Clients;  // "10.77.0.0/24": trusted, as loopback is
};

class TPostgresServer {
 public:
  /// Makes the cluster and starts the server; Problem() says why when it
  /// could not, Missing() when the server programs are not installed.
  explicit TPostgresServer(TServerPlace place = {}) : place_(std::move(place)) {
    bin_ = PostgresBinDir();
    if (bin_.empty()) {
      problem_ = "PostgreSQL's server programs are not installed (Debian's postgresql)";
      return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-pg-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      problem_ = "cannot make a temporary folder";
      return;
    }
    folder_ = pattern;
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      if (!nobody || ::chown(folder_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
        problem_ = "cannot hand the server's folder to the user nobody";
        return;
      }
      as_user_ = "setpriv --reuid=" + std::to_string(nobody->pw_uid) + " --regid=" + std::to_string(nobody->pw_gid) +
                 " --clear-groups ";
    }
    StartGuardian();
    std::string output;
    if (ShellStatus(as_user_ + bin_ + "/initdb --auth=trust --username=postgres --encoding=UTF8 --locale=C.UTF-8 -D " +
                        Data(), &output) != 0) {
      problem_ = "initdb failed: " + output;
      return;
    }
    ShellStatus(as_user_ + "mkdir " + Sockets());
    if (!place_.Clients.empty()) {
      ShellStatus(as_user_ + "sh -c 'echo host all all " + place_.Clients + " trust >> " + Data() + "/pg_hba.conf'");
    }
    // A port taken between the look and the start is tried again with another.
    for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
      port_ = FreeLoopbackPort();
      running_ = Start(&output);
    }
    if (!running_) problem_ = "the server did not start: " + output;
  }

  ~TPostgresServer() {
    // The guardian stops the server and removes the folder once its pipe closes.
    if (guardian_pipe_ >= 0) ::close(guardian_pipe_);
    if (guardian_ > 0) ::waitpid(guardian_, nullptr, 0);
  }
  TPostgresServer(const TPostgresServer&) = delete;
  TPostgresServer& operator=(const TPostgresServer&) = delete;

  bool Running() const { return running_; }
  bool Missing() const { return bin_.empty(); }
  const std::string& Problem() const { return problem_; }
  int Port() const { return port_; }
  const std::string& Folder() const { return folder_; }

  /// A libpq URI for `database` as `user`, over the loopback port.
  std::string Url(const std::string& database = "postgres", const std::string& user = "postgres") const {
    return "postgresql://" + user + "@" + place_.Address + ":" + std::to_string(port_) + "/" + database;
  }
  /// The same over the server's Unix socket.
  std::string SocketUrl(const std::string& database = "postgres", const std::string& user = "postgres") const {
    return "postgresql://" + user + "@/" + database + "?host=" + Sockets() + "&port=" + std::to_string(port_);
  }

  /// Runs SQL as the superuser through psql; psql's exit status, its output in `output`.
  int Psql(const std::string& sql, std::string* output = nullptr, const std::string& database = "postgres") const {
    return ShellStatus(bin_ + "/psql -X -q -A -t -v ON_ERROR_STOP=1 -d '" + SocketUrl(database) + "' -c \"" + sql +
                           "\"", output);
  }

  /// Stops the server at once, as a crash would (no shutdown checkpoint).
  bool Stop() {
    running_ = ShellStatus(as_user_ + bin_ + "/pg_ctl stop -m immediate -w -D " + Data()) != 0;
    return !running_;
  }
  /// Starts it again on the same port.
  bool Start(std::string* output = nullptr) {
    running_ = ShellStatus(place_.Launcher + " " + as_user_ + bin_ + "/pg_ctl start -w -t 60 -l " + folder_ +
                               "/server.log -D " + Data() + " -o \"-c listen_addresses=" + place_.Address + " -p " +
                               std::to_string(port_) +
                               " -c unix_socket_directories=" + Sockets() + " -c fsync=off -c max_connections=200\"",
                           output) == 0;
    return running_;
  }

 private:
  std::string Data() const { return folder_ + "/data"; }
  std::string Sockets() const { return folder_ + "/sockets"; }

  // A process of its own session that waits for the end of its pipe, which
  // only this process holds, then stops the server and removes the folder.
  void StartGuardian() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const std::string script = "read ignored; " + as_user_ + bin_ + "/pg_ctl stop -m immediate -w -D " + Data() +
                               " >/dev/null 2>&1; rm -rf " + folder_;
    const pid_t child = ::fork();
    if (child == 0) {
      ::setsid();
      ::dup2(ends[0], 0);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[0]);
    guardian_ = child;
    guardian_pipe_ = ends[1];
  }

  TServerPlace place_;
  std::string bin_, folder_, as_user_, problem_;
  int port_ = 0;
  bool running_ = false;
  pid_t guardian_ = -1;
  int guardian_pipe_ = -1;
};

}  // namespace support
