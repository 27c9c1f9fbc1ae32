#pragma once
// Runs a program with a /dev of its own: a private mount namespace (inside a
// user namespace when the test is not root) whose /dev is an empty memory file
// system, with a socket of the test's bound at /dev/log when one is given. The
// program then reaches neither the machine's serial devices nor its system
// log, and writes its system log line with syslog(3) itself: the launcher
// removes OSTREL_SYSLOG_SOCKET from its environment.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace support {

/// The words that run the words after them so (a launcher for e2e::Run).
inline std::vector<std::string> PrivateDevLauncher(const std::string& log_socket = "") {
  std::vector<std::string> words = {"unshare", "--mount", "--propagation", "private"};
  if (geteuid() != 0) words.insert(words.begin() + 1, {"--user", "--map-root-user"});
  // $1 is the socket (or empty), the rest the command.
  const std::string script =
      "set -e; log=$1; shift; mount -t tmpfs -o mode=0755 ostrel-dev /dev; "
      "if [ -n \"$log\" ]; then : > /dev/log; mount --bind \"$log\" /dev/log; fi; "
      "exec env -u OSTREL_SYSLOG_SOCKET \"$@\"";
  words.insert(words.end(), {"sh", "-c", script, "sh", log_socket});
  return words;
}

/// Whether this machine lets the test make such a namespace.
inline bool PrivateDevAvailable() {
  std::string command;
  for (const std::string& word : PrivateDevLauncher()) command += "'" + word + "' ";
  return std::system((command + "true >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace support
