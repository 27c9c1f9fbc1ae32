#pragma once
// The causes a call notes beside its fixed failure texts: what an exception
// said, what the modem or the server answered.

#include <string>

/// The exception being handled, as a cause; only inside a catch block.
std::string HandledExceptionCause();

/// What `who` (the modem, the server) sent back after the last command, as a
/// cause: its line breaks folded to blanks, the tokens in it hidden (as
/// HiddenSecret shows them), the end of a long answer.
std::string AnswerCause(const std::string& who, const std::string& received);
