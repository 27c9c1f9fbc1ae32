#pragma once
// The bearer tokens that may use the gateway: NAME:TOKEN lines, "#" comments
// and blank lines ignored. A request's token is compared with every one in
// constant time, so the time taken tells nothing of how much of it matched.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gateway {

class TTokens {
 public:
  /// No token at all: every request that needs one is refused.
  TTokens() = default;
  /// The tokens of `bytes`; lines that are not NAME:TOKEN go to `problems`.
  TTokens(const std::string& bytes, std::vector<std::string>& problems);

  bool Empty() const { return tokens_.empty(); }
  /// The name of the token `presented`, if it is one.
  std::optional<std::string> NameOf(const std::string& presented) const;

 private:
  std::vector<std::pair<std::string, std::string>> tokens_;  // name, token
};

/// The token of an "Authorization: Bearer TOKEN" value, "" when it holds none.
std::string BearerToken(const std::string& authorization);

/// The tokens in `path`; `problem` says why it could not be read, and warns
/// when users outside its group may read it.
TTokens ReadTokens(const std::string& path, std::vector<std::string>& problems);

}  // namespace gateway
