#pragma once
// The causes a call notes beside its fixed failure texts: what an exception
// said, what the modem or the server answered, what it never sent.

#include <string>

#include "platform/system/diagnostics.h"

/// The exception being handled, as a cause: the one it carries (the token
/// store's, the port open's), else its text; only inside a catch block.
TDiagnostic HandledExceptionCause();

/// Who answers the call's commands.
enum class TAnswerer { aModem, aServer };

/// What `who` sent back after the last command, as a cause: its line breaks
/// folded to blanks, the tokens in it hidden (as HiddenSecret shows them),
/// the end of a long answer.
TDiagnostic AnswerCause(TAnswerer who, const std::string& received);

/// The server's `prompt` that never came within `seconds` after the dial's
/// CONNECT, as a cause; `received` is all that came since the dial, so the
/// CONNECT line itself is the modem's and only what follows it is shown.
TDiagnostic MissingPromptCause(const std::string& prompt, int seconds,
                               const std::string& received);
