#pragma once
// One line in the system log per run: ident "ostrel" (the queue: "ostrel-queue"),
// facility user; and a warning of its own for what the run passed over and
// the machine's keeper should know (a stale lock it could not remove).

#include <string>

enum class TLogLevel { llInfo, llWarning, llError };

/// Writes `utf8_line` to the system log (syslog(3)), or, when the variable
/// OSTREL_SYSLOG_SOCKET names a datagram socket, to that socket in the same
/// line format (for tests). A log that cannot be reached is passed over.
void WriteSystemLog(TLogLevel level, const std::string& utf8_line, const char* ident = "ostrel");
