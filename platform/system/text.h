#pragma once
// Conversions at the program's edges: inside, all text is Windows-1252 bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/// One UTF-8 sequence: its code point and its length in bytes.
struct TUtf8Sequence {
  char32_t CodePoint = 0;
  size_t Length = 0;
};

/// The UTF-8 sequence that begins at `pos` (below the size of `text`); nothing
/// when the bytes there are none: a bad or missing byte, an overlong form, a
/// surrogate or a value past U+10FFFF.
std::optional<TUtf8Sequence> DecodeUtf8At(std::string_view text, size_t pos);

/// UTF-8 to Windows-1252; a character without a Windows-1252 form becomes its
/// nearest letter or sign as Windows converts it ("Ć" -> "C"), else "?".
/// Returns nothing when `utf8` is not valid UTF-8.
std::optional<std::string> Utf8ToCp1252(const std::string& utf8);

/// Utf8ToCp1252 of the text composed first, as far as Windows-1252 holds the
/// result (Unicode NFC of a letter and its combining accent: "e" U+0301 ->
/// "é"), so that text typed in either form gives the same bytes.
std::optional<std::string> ComposedUtf8ToCp1252(const std::string& utf8);

/// Windows-1252 to UTF-8, for display.
std::string Cp1252ToUtf8(const std::string& cp1252);

/// True when `text` is valid UTF-8.
bool ValidUtf8(const std::string& text);

/// `text` as UTF-8: unchanged when it is valid UTF-8, else read as Windows-1252.
std::string AsUtf8(const std::string& text);

/// A name as the file system gives it (UTF-8) as text inside the program:
/// its Windows-1252 form when it is valid UTF-8 and every letter has one;
/// otherwise its bytes unchanged (a letter Windows-1252 lacks, or no UTF-8).
std::string PathFromSystem(const std::string& name);

/// A path inside the program as the file system's name: a path that is not
/// valid UTF-8 is Windows-1252 and converted, so that "\xE9" names "é"; one
/// that is (ASCII, a name PathFromSystem kept, a value written in UTF-8) is
/// the system's name already and stays as it is. So a system name that is no
/// UTF-8 does not come back: its bytes are read as Windows-1252 letters.
std::string PathToSystem(const std::string& path);

/// True when `text` holds a control character: a byte below 0x20, or 0x7F.
bool HoldsControlCharacter(std::string_view text);
