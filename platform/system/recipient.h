#pragma once
// The recipient rule of the command line, shared by the program and the queue
// that runs it, so that both refuse the same numbers.

#include <string>

/// Ten characters beginning "06" or "07", or any text beginning "00", and no
/// control character in either.
bool RecipientAccepted(const std::string& recipient);
