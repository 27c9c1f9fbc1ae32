#pragma once
// The message text as the SMS server takes it: the server reads a 7-bit
// videotex character set, and its message field comes in two parts.

#include <cstddef>
#include <string>

/// The most characters of a message that the server takes.
inline constexpr std::size_t kMaxCharacters = 160;

/// The two fields of an encoded text, sent at the prompts "message?" and
/// "suite?"; joined in order they give the whole text. `second` may be empty.
struct TTextParts {
  std::string first;
  std::string second;
};

/// The first 160 characters of the Windows-1252 `text`, each rewritten into
/// the server's character set (one byte, or three for à, è, é and ù).
std::string EncodeText(const std::string& text);

/// `encoded` whole when it has at most 80 bytes, otherwise cut in two halves
/// by byte count, the second one byte longer when the length is odd.
TTextParts SplitText(const std::string& encoded);

/// The characters of the Windows-1252 `text`, each once in the order they
/// first appear, that EncodeText sends as "." though they are no full stop:
/// the server's set has no form for them. Only the first 160 characters count.
std::string SentAsFullStops(const std::string& text);
