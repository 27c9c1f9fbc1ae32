#pragma once
// The registry store's text: the REGEDIT4 export format, Windows-1252 bytes.
// A string value is written quoted, or as hex data of type 1 (its bytes and
// a terminating 00, as REGEDIT4 writes strings in bytes) when it holds a line
// end; either form reads as a string, and so does an expandable string (hex
// data of type 2), whose text is taken as it stands. Values the program does
// not understand (other hex data, comments) and values it does not change are
// kept line for line, so that a rewrite of the store changes only what was
// asked.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class TRegistryValueKind { vkString, vkDword, vkOther, vkComment };

/// One line of a key: a value, or a comment kept as it stands.
struct TRegistryValue {
  TRegistryValueKind Kind = TRegistryValueKind::vkString;
  std::string Name;  // the value's name; empty for the default value "@"
  std::string Text;  // vkString only: the text, unescaped
  // The lines as read: of every kind but vkString, and of an expandable
  // string, which is written back in its own form until its text is set.
  std::vector<std::string> Lines;
};

struct TRegistryKey {
  std::string Name;  // the full path, as in the file's "[...]" header
  std::vector<TRegistryValue> Values;
};

struct TRegistryDocument {
  std::vector<std::string> Preamble;  // comments between "REGEDIT4" and the first key
  std::vector<TRegistryKey> Keys;
};

/// Key and value names compare as Windows does: without regard to letter
/// case, Windows-1252 accented letters included.
bool SameRegistryName(std::string_view a, std::string_view b);

/// Reads a store's text (CR LF or LF line ends). Empty or blank text is an
/// empty store. Gives nothing when the text is not a well-formed REGEDIT4
/// export or names a key or a value twice.
std::optional<TRegistryDocument> ParseRegistry(std::string_view text);

/// The store's text, CR LF line ends.
std::string FormatRegistry(const TRegistryDocument& document);

TRegistryKey* FindRegistryKey(TRegistryDocument& document, std::string_view path);
TRegistryValue* FindRegistryValue(TRegistryKey& key, std::string_view name);

/// Sets the string value `name` of the key at `path`, creating the key at the
/// end of the document and the value at the end of the key when missing.
/// The text ends at its first NUL.
void SetRegistryString(TRegistryDocument& document, std::string_view path, std::string_view name,
                       std::string_view text);

/// Removes the value `name` of the key at `path`; the key stays. Tells whether
/// there was such a value.
bool DeleteRegistryValue(TRegistryDocument& document, std::string_view path, std::string_view name);
