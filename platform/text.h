#pragma once
// Conversions at the program's edges: inside, all text is Windows-1252 bytes.

#include <optional>
#include <string>
#include <string_view>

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

/// True when `text` holds a control character: a byte below 0x20, or 0x7F.
bool HoldsControlCharacter(std::string_view text);
