#pragma once
// The system's message for an error code, as the program shows it.

#include <string>

/// The message for the errno value `code` in the language of LC_MESSAGES, as
/// Windows-1252, at most 256 characters, without trailing spaces, control
/// characters or full stops.
std::string ErrorText(int code);

/// The same in English, whatever the user's language.
std::string EnglishErrorText(int code);
