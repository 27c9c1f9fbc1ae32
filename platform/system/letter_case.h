#pragma once
// Case conversions of the letters A to Z alone.

#include <string>
#include <string_view>

/// The letters a to z in capitals; every other byte stays as it is, whatever
/// the locale (a Turkish one would otherwise turn "i" into a dotted capital).
inline std::string UpperCase(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

/// The letters A to Z in small letters; every other byte stays as it is.
inline std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}
