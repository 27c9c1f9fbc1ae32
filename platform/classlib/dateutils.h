#pragma once
// Date and time formatting with the user's separators.

#include <ctime>
#include <string>

/// Formats `when` in local time by `pattern`: "dd", "mm", "yyyy", "hh", "nn"
/// and "ss" give two-digit (four for the year) fields, "/" the user's date
/// separator and ":" the time separator; other characters are copied.
std::string FormatDateTime(const std::string& pattern, std::time_t when);

/// The separators of the user's LC_TIME locale, "/" and ":" when it has none.
char DateSeparator();
char TimeSeparator();
