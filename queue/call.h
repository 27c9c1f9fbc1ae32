#pragma once
// One call: the program run as a child process for a claimed message, with a
// configuration of its own in the claim folder.

#include <sys/types.h>

#include <string>

#include "queue/claim.h"
#include "queue/message.h"

namespace queue {

/// Writes claim folder/call.ini: the modem, the main configuration's INIT and
/// Prefixe (from the INI beside `program`), the log on, and the result files,
/// log and trace in the claim folder. The reason on failure, else "".
std::string WriteCallConfiguration(const TClaim& claim, const std::string& program);

/// Starts `program` for `message`: recipient and text as its arguments, this
/// process's environment with OSTREL_INI naming the call's configuration, its
/// output in the claim folder, the claim's lock inherited. The child's id, or
/// -1 with `reason` set.
pid_t StartCall(const TClaim& claim, const std::string& program, const TMessage& message,
                std::string& reason);

}  // namespace queue
