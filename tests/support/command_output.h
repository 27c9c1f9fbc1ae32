#pragma once
// Runs a shell command of a test and returns what it printed.

#include <array>
#include <cstdio>
#include <string>

/// Standard output of a shell command (the tests' own fixed commands only).
inline std::string CommandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  std::array<char, 4096> buffer;
  size_t got;
  while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), got);
  pclose(pipe);
  return output;
}
