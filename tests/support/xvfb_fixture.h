#pragma once
// A private X server for tests: Xvfb on a free display number, started on
// demand and stopped with the test program. Xvfb picks the number itself
// (-displayfd) and reports it once it accepts clients, so two test programs
// never race for one display. It dies with the test program even when that
// crashes (parent-death signal).
//
// In-process FLTK keeps one display connection for the life of the process,
// so such tests share `SharedXvfb()`; a test that only starts other programs
// may own a `TXvfb` of its own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/command_output.h"

class TXvfb {
 public:
  TXvfb() = default;
  TXvfb(const TXvfb&) = delete;
  TXvfb& operator=(const TXvfb&) = delete;
  ~TXvfb() { Stop(); }

  /// True when an Xvfb program is on the PATH.
  static bool Installed() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

  /// Starts the server and waits until it accepts clients; false on failure.
  bool Start(int timeout_ms = 30000) {
    if (pid_ > 0) return true;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    const std::string fd_text = std::to_string(ready[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1024x768x24",
                          "-nolisten", "tcp", "-noreset", nullptr};
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      fcntl(ready[1], F_SETFD, 0);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execvp(argv[0], const_cast<char* const*>(argv));
      _exit(127);
    }
    close(ready[1]);
    const bool started = pid_ > 0 && ReadDisplayNumber(ready[0], timeout_ms);
    close(ready[0]);
    if (!started) Stop();
    return started;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    display_.clear();
  }

  /// The display name, ":N", once started.
  const std::string& Display() const { return display_; }

 private:
  bool ReadDisplayNumber(int fd, int timeout_ms) {
    std::string number;
    for (;;) {
      pollfd readable{fd, POLLIN, 0};
      if (poll(&readable, 1, timeout_ms) <= 0) return false;
      char c;
      if (read(fd, &c, 1) != 1) return false;
      if (c == '\n') break;
      number += c;
    }
    if (number.empty()) return false;
    display_ = ":" + number;
    return true;
  }

  pid_t pid_ = -1;
  std::string display_;
};

/// The process's one X server, started at the first call; DISPLAY names it
/// from then on. Null when Xvfb is missing or does not start.
inline TXvfb* SharedXvfb() {
  static TXvfb server;
  static const bool started = TXvfb::Installed() && server.Start();
  if (!started) return nullptr;
  setenv("DISPLAY", server.Display().c_str(), 1);
  return &server;
}
