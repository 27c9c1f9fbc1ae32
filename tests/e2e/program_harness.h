#pragma once
// Runs the built program as a child process, in a folder of its own so that
// its configuration, log and trace files sit beside a private copy of it.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/machine_stalls.h"
#include "support/vmodem_harness.h"

namespace e2e {

/// True once process `pid` catches `signal` (its handler is installed), read
/// from the SigCgt mask of /proc/PID/status.
inline bool Catches(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (signal - 1)) & 1u;
  }
  return false;
}

/// A private folder holding a copy of the program, removed at the end.
class ProgramFolder {
 public:
  ProgramFolder() : folder_(temp_.Path()) {
    std::filesystem::copy_file(OSTREL_BINARY, Program());
    // No test may reach a real serial device: the default port is a path
    // that does not exist until a test configures one.
    WriteFile(Ini(), "[OSTREL]\r\nPort=" + (folder_ / "no-modem").string() + "\r\n");
  }
  std::filesystem::path Path() const { return folder_; }
  std::filesystem::path Program() const { return folder_ / "ostrel"; }
  std::filesystem::path Ini() const { return folder_ / "ostrel.ini"; }
  std::filesystem::path Log() const { return folder_ / "ostrel.txt"; }
  std::filesystem::path Trace() const { return folder_ / "ostrel.trace.txt"; }

 private:
  support::TempDir temp_;
  std::filesystem::path folder_;
};

struct RunResult {
  int exit_code = -1;       // -1 when the program did not exit normally
  int signal = 0;           // the signal that killed it, if any
  std::chrono::milliseconds elapsed{0};
  std::optional<std::chrono::milliseconds> after_signal;  // from the signal sent to the end
  // The parts of the run, and of the time after the signal, during which the
  // machine stood still (support/machine_stalls.h): upper bounds leave them out.
  std::chrono::milliseconds stalled{0};
  std::chrono::milliseconds stalled_after_signal{0};
  std::chrono::milliseconds processor_time{0};  // user and system, all its threads
  std::string standard_error;  // as written: with the terminal's own line ends when on one
  std::string standard_output;
};

struct RunOptions {
  std::vector<std::string> environment = {"OSTREL_UI=none"};
  int signal_after_ms = -1;  // send `signal` that long after the program catches it
  int signal = SIGTERM;
  std::chrono::seconds limit{300};  // killed past this
  std::vector<std::string> launcher;  // a command that runs the program, such as setpriv
  bool terminal = false;  // standard error is a pseudo-terminal instead of a pipe
  bool output_gone = false;  // standard output is a pipe whose reader has closed it
  std::function<void(pid_t)> watch;  // called about every 5 ms while the program runs
};

/// A pipe, or the two ends of a pseudo-terminal, for one output of the
/// program: the child writes to `write_end`, the test reads `read_end`.
struct OutputChannel {
  int read_end = -1;
  int write_end = -1;

  bool Open(bool terminal) {
    if (!terminal) {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) return false;
      read_end = ends[0];
      write_end = ends[1];
      return true;
    }
    read_end = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (read_end < 0 || grantpt(read_end) != 0 || unlockpt(read_end) != 0) return false;
    write_end = open(ptsname(read_end), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return write_end >= 0;
  }
  /// Everything written until the last writer closes (a terminal then reads EIO).
  std::string ReadAll() const {
    std::string captured;
    if (read_end < 0) return captured;
    char buffer[4096];
    ssize_t got;
    while ((got = read(read_end, buffer, sizeof(buffer))) > 0 || (got < 0 && errno == EINTR)) {
      if (got > 0) captured.append(buffer, static_cast<size_t>(got));
    }
    return captured;
  }
};

inline RunResult Run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     const RunOptions& options = {}) {
  OutputChannel error_channel, output_channel;
  if (!error_channel.Open(options.terminal) || !output_channel.Open(false)) return {};
  if (options.output_gone) {
    close(output_channel.read_end);
    output_channel.read_end = -1;  // nothing is read, and nothing closed twice
  }
  std::vector<std::string> environment = options.environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("OSTREL_UI=", 0) != 0) environment.push_back(entry);
  }
  // Unless a test listens, the system log line goes to a socket nobody
  // listens on, not to the machine's log.
  environment.push_back("OSTREL_SYSLOG_SOCKET=" +
                        (std::filesystem::temp_directory_path() / "ostrel-no-syslog").string());
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(error_channel.write_end, STDERR_FILENO);
    dup2(output_channel.write_end, STDOUT_FILENO);
    // As a shell starts it: a write to a pipe nobody reads raises SIGPIPE.
    if (options.output_gone) signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv;
    for (const auto& word : options.launcher) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(error_channel.write_end);
  close(output_channel.write_end);
  std::string captured, printed;
  std::thread reader([&] { captured = error_channel.ReadAll(); });
  std::thread output_reader([&] { printed = output_channel.ReadAll(); });
  RunResult result;
  std::optional<std::chrono::steady_clock::time_point> signalled;
  std::optional<std::chrono::steady_clock::time_point> caught;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = wait4(child, &status, WNOHANG, &usage);
    if (done == child) break;
    const auto now = std::chrono::steady_clock::now();
    // Timed from the moment the program catches the signal, so that a slow
    // start (sanitizers, a loaded machine) cannot let the default action kill it.
    if (!caught && options.signal_after_ms >= 0 && Catches(child, options.signal)) caught = now;
    if (!signalled && caught &&
        now - *caught >= std::chrono::milliseconds(options.signal_after_ms)) {
      kill(child, options.signal);
      signalled = now;
    }
    if (now - start > options.limit) kill(child, SIGKILL);
    if (options.watch) options.watch(child);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto end = std::chrono::steady_clock::now();
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
  result.stalled = support::StalledBetween(start, end);
  if (signalled) {
    result.after_signal = std::chrono::duration_cast<std::chrono::milliseconds>(end - *signalled);
    result.stalled_after_signal = support::StalledBetween(*signalled, end);
  }
  const auto microseconds = [](const timeval& t) {
    return std::chrono::microseconds(t.tv_sec * 1000000LL + t.tv_usec);
  };
  result.processor_time = std::chrono::duration_cast<std::chrono::milliseconds>(
      microseconds(usage.ru_utime) + microseconds(usage.ru_stime));
  reader.join();
  output_reader.join();
  close(error_channel.read_end);
  if (output_channel.read_end >= 0) close(output_channel.read_end);
  result.standard_error = captured;
  result.standard_output = printed;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace e2e
