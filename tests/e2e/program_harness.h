#pragma once
// Runs the built program as a child process, in a folder of its own so that
// its configuration, log and trace files sit beside a private copy of it.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/vmodem_harness.h"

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
  std::chrono::milliseconds processor_time{0};  // user and system, all its threads
  std::string standard_error;
};

struct RunOptions {
  std::vector<std::string> environment = {"OSTREL_UI=none"};
  int signal_after_ms = -1;  // send `signal` that long after the program catches it
  int signal = SIGTERM;
  std::chrono::seconds limit{300};  // killed past this
  std::vector<std::string> launcher;  // a command that runs the program, such as setpriv
};

inline RunResult Run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     const RunOptions& options = {}) {
  int error_pipe[2];
  if (pipe2(error_pipe, O_CLOEXEC) != 0) return {};
  std::vector<std::string> environment = options.environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("OSTREL_UI=", 0) != 0) environment.push_back(entry);
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(error_pipe[1], STDERR_FILENO);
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
  close(error_pipe[1]);
  std::string captured;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t got;
    while ((got = read(error_pipe[0], buffer, sizeof(buffer))) > 0) captured.append(buffer, got);
  });
  RunResult result;
  bool signalled = false;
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
      signalled = true;
    }
    if (now - start > options.limit) kill(child, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  const auto microseconds = [](const timeval& t) {
    return std::chrono::microseconds(t.tv_sec * 1000000LL + t.tv_usec);
  };
  result.processor_time = std::chrono::duration_cast<std::chrono::milliseconds>(
      microseconds(usage.ru_utime) + microseconds(usage.ru_stime));
  reader.join();
  close(error_pipe[0]);
  result.standard_error = captured;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace e2e
