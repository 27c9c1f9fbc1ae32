#include "platform/system/text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(Text, Utf8ToCp1252) {
  const struct {
    std::string utf8;
    std::optional<std::string> cp1252;
  } cases[] = {
      {"Bonjour", "Bonjour"},
      {"\xC3\xA0 \xC3\xA9\xC3\xAA \xC3\x87", "\xE0 \xE9\xEA \xC7"},  // à éê Ç
      {"\xE2\x82\xAC \xC5\x93", "\x80 \x9C"},                       // € œ
      {"\xE4\xB8\xAD", "?"},                                         // a CJK character
      {"\xF0\x9F\x98\x80", "?"},                                     // an emoji
      {"\xC2\x81", "\x81"},                                          // undefined byte round trip
      {"caf\xE9", std::nullopt},                                     // Windows-1252 already
      {"\xC0\xAF", std::nullopt},                                    // overlong form
      {"\xED\xA0\x80", std::nullopt},                                // surrogate
      {"\xE2\x82", std::nullopt},                                    // cut sequence
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToCp1252(c.utf8), c.cp1252) << c.utf8;
}

// What Windows writes for a character that Windows-1252 lacks: the nearest
// letter or sign where its best-fit table has one, "?" where it has none.
TEST(Text, Utf8ToCp1252TakesTheNearestLetter) {
  const struct {
    std::string utf8, cp1252;
  } cases[] = {
      // Latin Extended-A: the letter without its accent; those the code page
      // holds (Š Œ Ÿ Ž and the Latin-1 letters) stay as they are.
      {"Ćao ő", "Cao o"},
      {"Łódź Ğ ı İ ş ť Ű", "L\xF3" "dz G i I s t U"},
      {"Šťastný", "\x8Atastn\xFD"},
      {"Œ œ Ÿ Ž ž š", "\x8C \x9C \x9F \x8E \x9E \x9A"},
      {"Đ đ", "\xD0 d"},  // the capital becomes the look-alike Ð
      // Latin Extended-B
      {"ǎ ǒ ǔ ǜ ơ ư ǧ ǰ", "a o u u o u g j"},
      {"ƒ Ƒ", "\x83 \x83"},
      // Typographic quotes, dashes and the ellipsis that the code page holds stay.
      {"‘’ ‚ “” „ – — … ‹›", "\x91\x92 \x82 \x93\x94 \x84 \x96 \x97 \x85 \x8B\x9B"},
      // Look-alikes: hyphens, minus, primes, spaces, fullwidth forms.
      {"‐ ‑ − ′ ʼ", "- - - ' '"},
      {"a\u2002b\u3000c", "a b c"},
      {"ＡＢＣ！～", "ABC!~"},
      {"e\u0301", "e\xB4"},  // a combining accent becomes the spacing one
      // Nothing near in the table.
      {"‛ ‟ ‒ ― ″", "? ? ? ? ?"},
      {"ŀ ĳ ș ț", "? ? ? ?"},
      {"\u202F! \u2009", "?! ?"},
      {"Жизнь 中 😀", "????? ? ?"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToCp1252(c.utf8), c.cp1252) << c.utf8;
}

// Text typed decomposed (a letter, then its combining accent) gives the bytes
// of the same text typed composed, wherever Windows-1252 holds the letter.
TEST(Text, ComposedUtf8ToCp1252ComposesWhatWindows1252Holds) {
  const struct {
    std::string utf8;
    std::optional<std::string> cp1252;
  } cases[] = {
      {"cafe\u0301", "caf\xE9"},
      {"a\u0300 e\u0300 u\u0300 e\u0302 i\u0308 c\u0327", "\xE0 \xE8 \xF9 \xEA \xEF \xE7"},
      {"E\u0301 C\u0327 N\u0303 A\u030A y\u0308", "\xC9 \xC7 \xD1 \xC5 \xFF"},
      {"S\u030C z\u030C Y\u0308", "\x8A \x9E \x9F"},  // composed in the 0x80 block
      {"e\u0341 \u212B \u0387", "\xE9 \xC5 \xB7"},    // canonical singletons
      {"caf\u00E9", "caf\xE9"},                       // already composed
      // What composes to nothing Windows-1252 holds converts as before.
      {"C\u0301", "C\xB4"},
      {"e\u0301\u0301", "\xE9\xB4"},
      {"\u0301z", "\xB4z"},
      {"q\u0301", "q\xB4"},
      {"\xC3\x28", std::nullopt},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ComposedUtf8ToCp1252(c.utf8), c.cp1252) << c.utf8;
}

// Unicode's own canonical decompositions, from Debian's unicode-data: code
// point -> the code points it stands for, one level deep.
using Decompositions = std::map<char32_t, std::vector<char32_t>>;

std::optional<Decompositions> ReadDecompositions(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  Decompositions decompositions;
  for (std::string line; std::getline(file, line);) {
    // Fields: code point; name; category; combining class; bidi; decomposition; ...
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, ';');) fields.push_back(field);
    if (fields.size() < 6 || fields[5].empty() || fields[5][0] == '<') continue;  // none, or compatibility
    std::istringstream parts(fields[5]);
    std::vector<char32_t> parts_of;
    for (std::string part; parts >> part;) parts_of.push_back(static_cast<char32_t>(std::stoul(part, nullptr, 16)));
    decompositions[static_cast<char32_t>(std::stoul(fields[0], nullptr, 16))] = parts_of;
  }
  return decompositions;
}

// The full canonical decomposition of `code_point`, as UTF-8 (Windows-1252's
// letters decompose within the Basic Multilingual Plane).
std::string Decomposed(const Decompositions& decompositions, char32_t code_point) {
  const auto found = decompositions.find(code_point);
  if (found == decompositions.end()) {
    std::string utf8;
    if (code_point < 0x80) return std::string(1, static_cast<char>(code_point));
    if (code_point < 0x800) {
      utf8 += static_cast<char>(0xC0 | (code_point >> 6));
    } else {
      utf8 += static_cast<char>(0xE0 | (code_point >> 12));
      utf8 += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    }
    return utf8 + static_cast<char>(0x80 | (code_point & 0x3F));
  }
  std::string utf8;
  for (const char32_t part : found->second) utf8 += Decomposed(decompositions, part);
  return utf8;
}

// Every letter of Windows-1252 that Unicode decomposes, typed decomposed,
// gives its own byte: the decompositions come from Unicode's data, not from
// the table under test.
TEST(Text, EveryDecomposedLetterOfWindows1252GivesItsByte) {
  const std::string path = "/usr/share/unicode/UnicodeData.txt";
  const std::optional<Decompositions> decompositions = ReadDecompositions(path);
  if (!decompositions) GTEST_SKIP() << path << " is missing (Debian package unicode-data)";
  std::string tried;
  for (int byte = 0x80; byte < 0x100; ++byte) {
    const std::string one(1, static_cast<char>(byte));
    const std::string utf8 = Cp1252ToUtf8(one);
    const std::optional<TUtf8Sequence> letter = DecodeUtf8At(utf8, 0);
    if (!letter || !decompositions->contains(letter->CodePoint)) continue;
    const std::string decomposed = Decomposed(*decompositions, letter->CodePoint);
    EXPECT_EQ(ComposedUtf8ToCp1252(decomposed), one) << utf8 << " typed decomposed";
    tried += one;
  }
  EXPECT_NE(tried.find('\xDA'), std::string::npos) << "U+00DA was not found decomposed in " << path;
}

TEST(Text, Cp1252ToUtf8RoundTripsEveryByte) {
  for (int byte = 1; byte < 256; ++byte) {
    const std::string one(1, static_cast<char>(byte));
    EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8(one)), one) << byte;
  }
}

// A path from the system becomes text inside and the same name again where it
// meets the system; a name that has no Windows-1252 form stays as bytes.
TEST(Text, PathsKeepTheirLettersBothWays) {
  const struct {
    std::string system;
    std::string text;
  } cases[] = {
      {"/opt/ostrel/ostrel", "/opt/ostrel/ostrel"},
      {"/tmp/r\xC3\xA9sultats/\xE2\x82\xAC.txt", "/tmp/r\xE9sultats/\x80.txt"},
      {"/home/\xC5\x81\xC3\xB3" "d\xC5\xBA", "/home/\xC5\x81\xC3\xB3" "d\xC5\xBA"},  // Łódź
      {"/tmp/e\xCC\x81", "/tmp/e\xCC\x81"},  // a combining accent has no form of its own
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathFromSystem(c.system), c.text) << c.system;
    EXPECT_EQ(PathToSystem(c.text), c.system) << c.system;
  }
  // A name that is not UTF-8 is kept from the system; inside, such bytes are Windows-1252.
  EXPECT_EQ(PathFromSystem("/tmp/caf\xE9"), "/tmp/caf\xE9");
  EXPECT_EQ(PathToSystem("/tmp/caf\xE9"), "/tmp/caf\xC3\xA9");
  EXPECT_EQ(AsUtf8("\xE9t\xE9"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(AsUtf8("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
}

}  // namespace
