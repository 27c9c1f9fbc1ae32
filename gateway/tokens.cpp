/*
 * Loads the token file into name and token pairs and finds the name that belongs to a presented
 * token. ReadTokens checks and reads the file, then leaves the parsing to the TTokens constructor;
 * BearerToken cuts from a header value the text that NameOf looks up. Problems are gathered as
 * text, and a malformed line does not cost the other lines their tokens.
 */
#include "gateway/tokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/system/file_descriptor.h"
#include "queue/spool.h"

namespace gateway {

namespace {

constexpr size_t kMaxTokensFile = 1024 * 1024;

// Equal in a time that depends on the lengths only, never on where they differ.
bool SameSecret(const std::string& a, const std::string& b) {
  // The lengths must count by themselves: the shorter text is padded with zero bytes below, so "a"
  // and "a" followed by a NUL would otherwise compare equal.
  unsigned char difference = a.size() != b.size();
  const size_t length = std::max(a.size(), b.size());
  for (size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? a[i] : 0;
    const unsigned char y = i < b.size() ? b[i] : 0;
    difference |= x ^ y;
  }
  return difference == 0;
}

// Dropping "\r" as well lets files with CRLF line ends work.
std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

TTokens::TTokens(const std::string& bytes, std::vector<std::string>& problems) {
  size_t number = 0;
  for (size_t at = 0; at < bytes.size();) {
    // A last line without a newline makes find return npos, which min turns into the end of the
    // bytes.
    const size_t end = std::min(bytes.find('\n', at), bytes.size());
    const std::string line = Trimmed(bytes.substr(at, end - at));
    at = end + 1;
    // Counted before blank lines and comments are skipped, so the number reported matches the
    // file.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    // The first colon splits, so a token may hold colons: "ci:ab:cd" gives the name "ci" and the
    // token "ab:cd".
    const size_t colon = line.find(':');
    const std::string name = colon == std::string::npos ? "" : Trimmed(line.substr(0, colon));
    const std::string token = colon == std::string::npos ? "" : Trimmed(line.substr(colon + 1));
    if (name.empty() || token.empty() || name.find_first_of(" \t") != std::string::npos) {
      // Names the line by its number only, which keeps its text, perhaps a token, out of the
      // message.
      problems.push_back("line " + std::to_string(number) + " is not NAME:TOKEN");
      continue;
    }
    tokens_.emplace_back(name, token);
  }
}

std::optional<std::string> TTokens::NameOf(const std::string& presented) const {
  std::optional<std::string> found;
  if (presented.empty()) return found;
  // Every token is compared, the match or not, so the time is the same.
  for (const auto& [name, token] : tokens_) {
    // SameSecret stands first because && would skip it once a name is found. With duplicate tokens
    // the first name wins.
    if (SameSecret(presented, token) && !found) found = name;
  }
  return found;
}

std::string BearerToken(const std::string& authorization) {
  constexpr char kScheme[] = "bearer ";
  // sizeof counts the closing NUL, so the scheme is 7 characters long and a value needs at least
  // 8.
  if (authorization.size() <= sizeof kScheme - 1) return "";
  for (size_t i = 0; i < sizeof kScheme - 1; ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return "";
  }
  return Trimmed(authorization.substr(sizeof kScheme - 1));
}

TTokens ReadTokens(const std::string& path, std::vector<std::string>& problems) {
  TFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat info{};
  // fstat asks about the open descriptor, so the checks below concern the very file that is read.
  if (file.Get() < 0 || ::fstat(file.Get(), &info) != 0) {
    problems.push_back(path + ": " + queue::SystemText(errno));
    return {};
  }
  if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(kMaxTokensFile)) {
    problems.push_back(path + ": not a regular file of at most 1 MiB");
    return {};
  }
  // A warning only: the tokens are still read and used.
  if (info.st_mode & S_IROTH) problems.push_back(path + ": every user may read it (chmod 0640)");
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t count = ::read(file.Get(), bytes.data() + got, bytes.size() - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    got += static_cast<size_t>(count);
  }
  // Drops the zero bytes left when the file ended before the size fstat gave.
  bytes.resize(got);
  std::vector<std::string> lines;
  TTokens tokens(bytes, lines);
  for (const auto& line : lines) problems.push_back(path + ": " + line);
  return tokens;
}

}  // namespace gateway
