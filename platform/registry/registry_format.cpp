#include "platform/registry/registry_format.h"

#include <algorithm>

namespace {

constexpr std::string_view kHeader = "REGEDIT4";
constexpr std::string_view kLineEnd = "\r\n";

// Windows-1252 upper case: ASCII, the Latin-1 block (but for the division
// sign) and the four letters of the 0x80 block that have a pair.
unsigned char UpperCp1252(unsigned char c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  switch (c) {
    case 0x9A: return 0x8A;  // š
    case 0x9C: return 0x8C;  // œ
    case 0x9E: return 0x8E;  // ž
    case 0xFF: return 0x9F;  // ÿ
    default: return c;
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A name in one letter case, so that names that compare equal are equal.
std::string FoldedName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = static_cast<char>(UpperCp1252(static_cast<unsigned char>(c)));
  return folded;
}

bool HasDuplicate(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameRegistryName(s.substr(0, prefix.size()), prefix);
}

// The text's lines without their ends; nothing when a line holds a lone CR
// or a NUL, which no export holds.
std::optional<std::vector<std::string_view>> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::any_of(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\0'; })) {
      return {};
    }
    lines.push_back(TrimRight(line));
  }
  return lines;
}

// Takes a quoted text with its escapes (\\ and \") from the front of `s`.
std::optional<std::string> TakeQuoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return {};
  std::string text;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return text;
    }
    if (s[i] == '\\') {
      if (++i == s.size() || (s[i] != '\\' && s[i] != '"')) return {};
    }
    text += s[i];
  }
  return {};
}

std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// "xx,xx,...": two-digit hex bytes, comma-separated, a trailing comma
// allowed; appends the bytes to `bytes`.
bool TakeByteList(std::string_view s, std::string& bytes) {
  while (!s.empty()) {
    if (s.size() < 2 || !IsHexDigit(s[0]) || !IsHexDigit(s[1])) return false;
    bytes += static_cast<char>(HexDigitValue(s[0]) * 16 + HexDigitValue(s[1]));
    s.remove_prefix(2);
    if (s.empty()) return true;
    if (s.front() != ',') return false;
    s.remove_prefix(1);
  }
  return true;
}

// The byte list of one line of hex data; `continued` tells whether the line
// ends with "\", which carries the list on to the next line.
bool TakeHexLine(std::string_view s, bool& continued, std::string& bytes) {
  continued = !s.empty() && s.back() == '\\';
  if (continued) s.remove_suffix(1);
  return TakeByteList(TrimRight(s), bytes);
}

// The type of hex data: "hex:" is binary, "hex(n):" type n.
constexpr unsigned kBinaryType = 3;
constexpr unsigned kStringType = 1;
constexpr unsigned kExpandableStringType = 2;

struct THexStart {
  unsigned Type;
  std::string_view Bytes;  // the first line of bytes
};

// "hex:" or "hex(n):", then the first line of bytes.
std::optional<THexStart> HexStartOf(std::string_view data) {
  if (!StartsWithNoCase(data, "hex")) return {};
  data.remove_prefix(3);
  unsigned type = kBinaryType;
  if (!data.empty() && data.front() == '(') {
    const size_t close = data.find(')');
    if (close == std::string_view::npos || close == 1) return {};
    if (!std::all_of(data.begin() + 1, data.begin() + close, IsHexDigit)) return {};
    type = 0;
    for (size_t i = 1; i < close && type <= 0xFF; ++i) type = type * 16 + HexDigitValue(data[i]);
    data.remove_prefix(close + 1);
  }
  if (data.empty() || data.front() != ':') return {};
  return THexStart{type, data.substr(1)};
}

// A text that a quoted value cannot hold: a line end would end the line,
// and a NUL is no character of a text file.
bool NeedsHexForm(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// A string value as hex data: its Windows-1252 bytes and the terminating
// NUL, wrapped as the registry editor wraps its lines.
std::string HexStringForm(std::string_view name_part, std::string_view text) {
  constexpr char kDigits[] = "0123456789abcdef";
  constexpr size_t kWidth = 76;
  std::string form = std::string(name_part) + "=hex(1):";
  size_t line_start = 0;
  std::string bytes(text);
  bytes += '\0';
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    form += kDigits[byte >> 4];
    form += kDigits[byte & 0xF];
    if (i + 1 == bytes.size()) break;
    form += ',';
    if (form.size() - line_start >= kWidth) {
      form += "\\\r\n  ";
      line_start = form.size() - 2;
    }
  }
  return form;
}

bool IsDword(std::string_view data) {
  if (!StartsWithNoCase(data, "dword:")) return false;
  data.remove_prefix(6);
  return !data.empty() && data.size() <= 8 && std::all_of(data.begin(), data.end(), IsHexDigit);
}

class TParser {
 public:
  explicit TParser(std::vector<std::string_view> lines) : lines_(std::move(lines)) {}

  std::optional<TRegistryDocument> Parse() {
    TRegistryDocument document;
    size_t i = 0;
    while (i < lines_.size() && TrimLeft(lines_[i]).empty()) ++i;
    if (i == lines_.size()) return document;
    if (TrimLeft(lines_[i]) != kHeader) return {};
    for (++i; i < lines_.size(); ++i) {
      if (!ParseLine(document, i)) return {};
    }
    if (HasDuplicate(key_names_) || HasDuplicate(value_names_)) return {};
    return document;
  }

 private:
  bool ParseLine(TRegistryDocument& document, size_t& i) {
    const std::string_view line = TrimLeft(lines_[i]);
    if (line.empty()) return true;
    if (line.front() == ';') {
      if (document.Keys.empty()) {
        document.Preamble.push_back(std::string(lines_[i]));
      } else {
        document.Keys.back().Values.push_back(
            {TRegistryValueKind::vkComment, "", "", {std::string(lines_[i])}});
      }
      return true;
    }
    if (line.front() == '[') return ParseKey(document, line);
    if (document.Keys.empty()) return false;
    std::optional<TRegistryValue> value = ParseValue(i);
    TRegistryKey& key = document.Keys.back();
    if (!value) return false;
    // No name holds a line end, so "\n" ends the key's number unmistakably.
    value_names_.push_back(std::to_string(document.Keys.size()) + "\n" + FoldedName(value->Name));
    key.Values.push_back(std::move(*value));
    return true;
  }

  bool ParseKey(TRegistryDocument& document, std::string_view line) {
    if (line.size() < 3 || line.back() != ']') return false;
    const std::string_view name = line.substr(1, line.size() - 2);
    key_names_.push_back(FoldedName(name));
    document.Keys.push_back({std::string(name), {}});
    return true;
  }

  // `"name"=data` or `@=data`; hex data may go on over the next lines.
  std::optional<TRegistryValue> ParseValue(size_t& i) {
    std::string_view rest = TrimLeft(lines_[i]);
    TRegistryValue value;
    if (rest.front() == '@') {
      rest.remove_prefix(1);
    } else {
      std::optional<std::string> name = TakeQuoted(rest);
      if (!name) return {};
      value.Name = std::move(*name);
    }
    rest = TrimLeft(rest);
    if (rest.empty() || rest.front() != '=') return {};
    rest = TrimLeft(rest.substr(1));
    if (!rest.empty() && rest.front() == '"') {
      std::optional<std::string> text = TakeQuoted(rest);
      if (!text || !rest.empty()) return {};
      value.Text = std::move(*text);
      return value;
    }
    value.Lines.push_back(std::string(lines_[i]));
    if (IsDword(rest)) {
      value.Kind = TRegistryValueKind::vkDword;
      return value;
    }
    value.Kind = TRegistryValueKind::vkOther;
    const std::optional<THexStart> start = HexStartOf(rest);
    std::string bytes;
    if (!start || !TakeHexLines(start->Bytes, value, i, bytes)) return {};
    if (start->Type != kStringType && start->Type != kExpandableStringType) return value;
    // A string value as bytes, as one holding a line end is written; the
    // string ends at its first NUL.
    value.Kind = TRegistryValueKind::vkString;
    value.Text = bytes.substr(0, bytes.find('\0'));
    // An expandable string reads as its text, "%NAME%" unexpanded, and keeps
    // its form until it is written.
    if (start->Type == kStringType) value.Lines.clear();
    return value;
  }

  bool TakeHexLines(std::string_view first, TRegistryValue& value, size_t& i, std::string& bytes) {
    bool continued = false;
    if (!TakeHexLine(first, continued, bytes)) return false;
    while (continued) {
      if (++i == lines_.size() || !TakeHexLine(TrimLeft(lines_[i]), continued, bytes)) return false;
      value.Lines.push_back(std::string(lines_[i]));
    }
    return true;
  }

  std::vector<std::string_view> lines_;
  // The names read, in one letter case, for the duplicate checks at the end:
  // sorting them takes O(n log n) where a search per line would take O(n²).
  std::vector<std::string> key_names_;
  std::vector<std::string> value_names_;  // each prefixed with its key's number
};

}  // namespace

bool SameRegistryName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return UpperCp1252(static_cast<unsigned char>(x)) == UpperCp1252(static_cast<unsigned char>(y));
  });
}

std::optional<TRegistryDocument> ParseRegistry(std::string_view text) {
  std::optional<std::vector<std::string_view>> lines = SplitLines(text);
  if (!lines) return {};
  return TParser(std::move(*lines)).Parse();
}

std::string FormatRegistry(const TRegistryDocument& document) {
  std::string text = std::string(kHeader) + std::string(kLineEnd);
  for (const std::string& line : document.Preamble) text += line + std::string(kLineEnd);
  for (const TRegistryKey& key : document.Keys) {
    text += std::string(kLineEnd) + "[" + key.Name + "]" + std::string(kLineEnd);
    for (const TRegistryValue& value : key.Values) {
      if (value.Kind == TRegistryValueKind::vkString && value.Lines.empty()) {
        const std::string name = value.Name.empty() ? "@" : Quoted(value.Name);
        text += NeedsHexForm(value.Text) ? HexStringForm(name, value.Text)
                                         : name + "=" + Quoted(value.Text);
        text += kLineEnd;
      }
      for (const std::string& line : value.Lines) text += line + std::string(kLineEnd);
    }
  }
  return text;
}

TRegistryKey* FindRegistryKey(TRegistryDocument& document, std::string_view path) {
  auto it = std::find_if(document.Keys.begin(), document.Keys.end(),
                         [&](const TRegistryKey& key) { return SameRegistryName(key.Name, path); });
  return it == document.Keys.end() ? nullptr : &*it;
}

TRegistryValue* FindRegistryValue(TRegistryKey& key, std::string_view name) {
  auto it = std::find_if(key.Values.begin(), key.Values.end(), [&](const TRegistryValue& value) {
    return value.Kind != TRegistryValueKind::vkComment && SameRegistryName(value.Name, name);
  });
  return it == key.Values.end() ? nullptr : &*it;
}

void SetRegistryString(TRegistryDocument& document, std::string_view path, std::string_view name,
                       std::string_view text) {
  text = text.substr(0, text.find('\0'));
  TRegistryKey* key = FindRegistryKey(document, path);
  if (!key) key = &document.Keys.emplace_back(TRegistryKey{std::string(path), {}});
  TRegistryValue* value = FindRegistryValue(*key, name);
  if (!value) {
    key->Values.push_back({TRegistryValueKind::vkString, std::string(name), std::string(text), {}});
    return;
  }
  *value = {TRegistryValueKind::vkString, value->Name, std::string(text), {}};
}

bool DeleteRegistryValue(TRegistryDocument& document, std::string_view path, std::string_view name) {
  TRegistryKey* key = FindRegistryKey(document, path);
  TRegistryValue* value = key ? FindRegistryValue(*key, name) : nullptr;
  if (!value) return false;
  key->Values.erase(key->Values.begin() + (value - key->Values.data()));
  return true;
}
