#pragma once
// The texts of --help and --version, and the one-line usage shown when a
// command line is refused.

#include <optional>
#include <string>

/// The text a command line of exactly --help, -h, --version or -V asks for,
/// in UTF-8; nothing for any other command line.
std::optional<std::string> RequestedInformation();

/// The usage text of --help, naming the files next to `program`.
std::string HelpText(const std::string& program);

/// One line: the call form and where to read more.
std::string UsageLine();
