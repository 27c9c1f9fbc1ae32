#pragma once
// Helpers for end-to-end tests over pseudo-terminals: a child process (the
// virtual modem, or the program under test), the device it offers, read with
// time-outs, and the files it leaves.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.h"

extern char** environ;

namespace e2e {

using Clock = std::chrono::steady_clock;

inline std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

using support::ReadFileBytes;
using support::TempDir;
using support::WriteFile;

/// A child process whose standard output is a pipe to the test. The destructor
/// stops it (SIGTERM, then SIGKILL after 5 s) and reaps it, so no test leaves a
/// process behind.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    output_ = pipe_fds[0];
  }
  ~ChildProcess() {
    if (Running()) {
      ::kill(pid_, SIGTERM);
      if (!WaitExit(5000)) {
        ::kill(pid_, SIGKILL);
        WaitExit(60000);
      }
    }
    if (output_ >= 0) ::close(output_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0 && !status_; }

  /// The next line of its standard output without the line end; nothing when
  /// none came within the time.
  std::optional<std::string> ReadLine(int timeout_ms) {
    const auto start = Clock::now();
    for (;;) {
      if (const auto end = buffered_.find('\n'); end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      const auto left = timeout_ms - Since(start).count();
      pollfd entry{output_, POLLIN, 0};
      if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[512];
      const ssize_t count = ::read(output_, chunk, sizeof chunk);
      if (count <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<size_t>(count));
    }
  }

  /// Waits for its end; its wait status, or nothing when it still runs.
  std::optional<int> WaitExit(int timeout_ms) {
    const auto start = Clock::now();
    while (!status_ && pid_ > 0) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno != EINTR)) {
        status_ = done == pid_ ? status : -1;
        break;
      }
      if (Since(start).count() >= timeout_ms) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

/// The built virtual modem, started with `arguments`; the device path is its
/// first line of output (empty when it gave none within 10 s).
class Vmodem {
 public:
  explicit Vmodem(const std::vector<std::string>& arguments)
      : process_(OSTREL_VMODEM, arguments), path_(process_.ReadLine(10000).value_or("")) {}

  ChildProcess& Process() { return process_; }
  const std::string& DevicePath() const { return path_; }

 private:
  ChildProcess process_;
  std::string path_;
};

/// A serial device opened by the test, in raw mode, read with time-outs.
class Device {
 public:
  explicit Device(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    termios settings{};
    if (fd_ >= 0 && ::tcgetattr(fd_, &settings) == 0) {
      ::cfmakeraw(&settings);
      ::tcsetattr(fd_, TCSANOW, &settings);
    }
  }
  ~Device() { Close(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  /// True once a read saw the device go away (end of file or an I/O error).
  bool Gone() const { return gone_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t count = ::write(fd_, bytes.data(), bytes.size());
      if (count < 0 && errno == EAGAIN) {
        pollfd entry{fd_, POLLOUT, 0};
        ::poll(&entry, 1, 1000);
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(count));
    }
    return true;
  }

  /// Reads until `expected` has come in (anywhere in what was read), the time is
  /// up or the device went away; returns everything read.
  std::string ReadUntil(std::string_view expected, int timeout_ms = 10000) {
    std::string received;
    Await(received, 0, expected, timeout_ms);
    return received;
  }

  /// Reads into `received` until `expected` occurs in it at or after `from`, the
  /// time is up or the device went away; returns where it was found, if it was.
  std::optional<size_t> Await(std::string& received, size_t from, std::string_view expected,
                              int timeout_ms = 10000) {
    const auto start = Clock::now();
    for (;;) {
      if (const auto at = received.find(expected, from); at != std::string::npos) return at;
      const auto left = timeout_ms - Since(start).count();
      if (gone_ || left <= 0 || !ReadSome(received, static_cast<int>(left))) return std::nullopt;
    }
  }

  /// Reads everything that comes in within `duration_ms`.
  std::string ReadFor(int duration_ms) {
    std::string received;
    const auto start = Clock::now();
    while (!gone_) {
      const auto left = duration_ms - Since(start).count();
      if (left <= 0) break;
      ReadSome(received, static_cast<int>(left));
    }
    return received;
  }

 private:
  /// One poll and the reads it allows; false when nothing came within the time.
  bool ReadSome(std::string& received, int timeout_ms) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) <= 0) return false;
    char chunk[4096];
    for (;;) {
      const ssize_t count = ::read(fd_, chunk, sizeof chunk);
      if (count > 0) {
        received.append(chunk, static_cast<size_t>(count));
        continue;
      }
      if (count < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      gone_ = true;
      return true;
    }
  }

  int fd_;
  bool gone_ = false;
};

/// The lines of an event log "MS EVENT[ ARGS]" without their times.
inline std::vector<std::string> LogEvents(const std::string& path) {
  std::vector<std::string> events;
  std::istringstream lines(ReadFileBytes(path));
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    events.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return events;
}

/// Waits until the event log holds `count` lines of `event` (arguments
/// included); false when it did not within the time.
inline bool AwaitLogEvents(const std::string& path, const std::string& event, long count,
                           int timeout_ms = 10000) {
  const auto start = Clock::now();
  for (;;) {
    const std::vector<std::string> events = LogEvents(path);
    if (std::count(events.begin(), events.end(), event) >= count) return true;
    if (Since(start).count() >= timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

/// The time of the first line of an event log "US EVENT[ ARGS]" whose event
/// and arguments begin with `event`, in microseconds since the modem started;
/// nothing when there is none.
inline std::optional<std::chrono::microseconds> LogTime(const std::string& path,
                                                        std::string_view event) {
  std::istringstream lines(ReadFileBytes(path));
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    if (space != std::string::npos && line.compare(space + 1, event.size(), event) == 0) {
      return std::chrono::microseconds(std::stoll(line.substr(0, space)));
    }
  }
  return std::nullopt;
}

/// Processor time used so far by a process (user and system), in seconds;
/// negative when it cannot be read.
inline double CpuSeconds(pid_t pid) {
  const std::string stat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // After the name: state is field 3, utime field 14 and stime field 15.
  for (int index = 3; index < 14 && fields >> field; ++index) {
  }
  long long user = 0, system = 0;
  if (!(fields >> user >> system)) return -1;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace e2e
