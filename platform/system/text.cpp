#include "platform/system/text.h"

#include <cstdint>

#include "platform/system/best_fit.h"
#include "platform/system/composition.h"

namespace {

// Code points of the bytes 0x80 to 0x9F; the five bytes that Windows-1252
// leaves undefined stand for the C1 control of the same value, as Windows
// converts them.
constexpr char16_t kHighBlock[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t CodePointOf(unsigned char byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kHighBlock[byte - 0x80];
  return byte;
}

char ByteOf(char32_t code_point) {
  if (code_point < 0x80 || (code_point >= 0xA0 && code_point <= 0xFF)) {
    return static_cast<char>(code_point);
  }
  for (int i = 0; i < 32; ++i) {
    if (kHighBlock[i] == code_point) return static_cast<char>(0x80 + i);
  }
  return BestFitCp1252(code_point);
}

void Encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::optional<TUtf8Sequence> DecodeUtf8At(std::string_view text, size_t pos) {
  const unsigned char lead = static_cast<unsigned char>(text[pos]);
  const int extra = lead < 0x80             ? 0
                    : (lead & 0xE0) == 0xC0 ? 1
                    : (lead & 0xF0) == 0xE0 ? 2
                    : (lead & 0xF8) == 0xF0 ? 3
                                            : -1;
  if (extra < 0 || text.size() - pos <= static_cast<size_t>(extra)) return std::nullopt;
  char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (next & 0x3F);
  }
  static constexpr char32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return TUtf8Sequence{cp, static_cast<size_t>(extra) + 1};
}

std::optional<std::string> Utf8ToCp1252(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    const std::optional<TUtf8Sequence> sequence = DecodeUtf8At(utf8, pos);
    if (!sequence) return std::nullopt;
    out += ByteOf(sequence->CodePoint);
    pos += sequence->Length;
  }
  return out;
}

std::optional<std::string> ComposedUtf8ToCp1252(const std::string& utf8) {
  std::u32string composed;
  composed.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    const std::optional<TUtf8Sequence> sequence = DecodeUtf8At(utf8, pos);
    if (!sequence) return std::nullopt;
    pos += sequence->Length;
    const char32_t cp = CanonicalForCp1252(sequence->CodePoint);
    const char32_t letter = composed.empty() ? 0 : ComposeForCp1252(composed.back(), cp);
    if (letter) {
      composed.back() = letter;
    } else {
      composed += cp;
    }
  }
  std::string out;
  out.reserve(composed.size());
  for (char32_t cp : composed) out += ByteOf(cp);
  return out;
}

std::string Cp1252ToUtf8(const std::string& cp1252) {
  std::string out;
  out.reserve(cp1252.size() * 2);
  for (unsigned char byte : cp1252) Encode(CodePointOf(byte), out);
  return out;
}

std::string PathFromSystem(const std::string& name) {
  const std::optional<std::string> text = Utf8ToCp1252(name);
  // A letter Windows-1252 lacks would become its nearest one: another name.
  if (!text || Cp1252ToUtf8(*text) != name) return name;
  return *text;
}

bool ValidUtf8(const std::string& text) { return Utf8ToCp1252(text).has_value(); }

std::string AsUtf8(const std::string& text) { return ValidUtf8(text) ? text : Cp1252ToUtf8(text); }

std::string PathToSystem(const std::string& path) { return AsUtf8(path); }

bool HoldsControlCharacter(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}
