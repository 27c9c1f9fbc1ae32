#pragma once
// One call: the program run as a child process for a claimed message, with a
// configuration and a report of its own in the claim.

#include <sys/types.h>

#include <string>

#include "queue/claim.h"

namespace queue {

/// Writes the claim's call configuration: the modem, the main configuration's
/// INIT and Prefixe (from the INI beside `program`), the log on, and the result
/// files in the claim. The reason on failure, else "".
std::string WriteCallConfiguration(const TClaim& claim, const std::string& program);

/// A running call: its process and a descriptor that becomes readable when it ends.
struct TCallProcess {
  pid_t Pid = -1;
  int PidFd = -1;
};

/// Starts `program` for the claim's message: recipient and text as its
/// arguments, this process's environment with OSTREL_INI and OSTREL_REPORT
/// naming the claim's files and OSTREL_EXIT_STATUS=1, its output in the claim,
/// the claim's lock inherited. Pid -1 with `reason` set when it cannot start.
TCallProcess StartCall(const TClaim& claim, const std::string& program, std::string& reason);

}  // namespace queue
