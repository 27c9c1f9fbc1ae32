#pragma once
// The message as the program makes it from its words, and what a call will
// change of it: rules that the program and the queue share, so that the
// queue says of a message what the program will do with it.

#include <string>
#include <vector>

#include "platform/system/diagnostics.h"

/// The words joined, each followed by one blank, an empty word skipped (as
/// the command line skips an empty argument), then every character of code
/// 32 or less removed from both ends. The same in Windows-1252 and in UTF-8,
/// whose other bytes are all above 127.
std::string JoinWords(const std::vector<std::string>& words);

/// What the call will change of `message` (Windows-1252, as the component
/// holds it) as it sends it: its cut to the server's length, the characters
/// that go out as "."; one warning each (escaped), none when it goes out as
/// written.
std::vector<TDiagnostic> MessageWarnings(const std::string& message);

/// MessageWarnings of the message that the program makes of `words`, its
/// arguments after the recipient as the system hands them (UTF-8, say):
/// each converted as the command line converts it, then joined by
/// JoinWords. What another program that starts the program can say of a
/// message before the call.
std::vector<TDiagnostic> WarningsForWords(const std::vector<std::string>& words);
