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
