#include "sms/encoding.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "support/test_seed.h"

namespace {

const std::string kAGrave = "\x19\x41\x61";
const std::string kEGrave = "\x19\x41\x65";
const std::string kEAcute = "\x19\x42\x65";
const std::string kUGrave = "\x19\x41\x75";

// The conversion written as ranges of input bytes; an empty `sent` means the
// byte goes out unchanged.
struct Range {
  int first;
  int last;
  std::string sent;
};

const std::vector<Range> kRanges = {
    {0x00, 0x1F, "."}, {0x20, 0x21, ""},  {0x22, 0x22, " "}, {0x23, 0x3F, ""},
    {0x40, 0x40, "a"}, {0x41, 0x5A, ""},  {0x5B, 0x60, "."}, {0x61, 0x7A, ""},
    {0x7B, 0x7B, "("}, {0x7C, 0x7C, "."}, {0x7D, 0x7D, ")"}, {0x7E, 0xBF, "."},
    {0xC0, 0xC5, "A"}, {0xC6, 0xC7, "."}, {0xC8, 0xCB, "E"}, {0xCC, 0xCF, "I"},
    {0xD0, 0xDF, "."}, {0xE0, 0xE0, kAGrave}, {0xE1, 0xE1, "."}, {0xE2, 0xE2, "a"},
    {0xE3, 0xE3, "."}, {0xE4, 0xE4, "a"}, {0xE5, 0xE6, "."}, {0xE7, 0xE7, "c"},
    {0xE8, 0xE8, kEGrave}, {0xE9, 0xE9, kEAcute}, {0xEA, 0xEB, "e"}, {0xEC, 0xED, "."},
    {0xEE, 0xEF, "i"}, {0xF0, 0xF3, "."}, {0xF4, 0xF4, "o"}, {0xF5, 0xF5, "."},
    {0xF6, 0xF6, "o"}, {0xF7, 0xF8, "."}, {0xF9, 0xF9, kUGrave}, {0xFA, 0xFA, "."},
    {0xFB, 0xFC, "u"}, {0xFD, 0xFF, "."}};

bool Allowed(unsigned char byte) {
  return byte == 0x19 || byte == 0x20 || byte == 0x21 || (byte >= 0x23 && byte <= 0x3F) ||
         (byte >= 0x41 && byte <= 0x5A) || (byte >= 0x61 && byte <= 0x7A);
}

bool IsAccented(unsigned char byte) {
  return byte == 0xE0 || byte == 0xE8 || byte == 0xE9 || byte == 0xF9;
}

TEST(EncodeText, EveryByteFollowsTheTable) {
  int next = 0x00;
  for (const Range& range : kRanges) {
    ASSERT_EQ(range.first, next) << "the ranges must cover every byte once, in order";
    for (int byte = range.first; byte <= range.last; ++byte) {
      const std::string input(1, static_cast<char>(byte));
      const std::string expected = range.sent.empty() ? input : range.sent;
      EXPECT_EQ(EncodeText(input), expected) << "byte 0x" << std::hex << byte;
    }
    next = range.last + 1;
  }
  EXPECT_EQ(next, 0x100);
}

TEST(EncodeText, CutsTheTextTo160CharactersBeforeConverting) {
  const std::string text160 = std::string(159, 'x') + "\xE9";
  EXPECT_EQ(EncodeText(text160), std::string(159, 'x') + kEAcute);

  const std::string text161 = std::string(160, 'x') + "\xE9";
  EXPECT_EQ(EncodeText(text161), std::string(160, 'x'));

  EXPECT_EQ(EncodeText(std::string(400, '\xE0')), [] {
    std::string expected;
    for (int i = 0; i < 160; ++i) expected += kAGrave;
    return expected;
  }());
}

TEST(EncodeText, WorkedExamples) {
  EXPECT_EQ(EncodeText("No\xEBl \xE0 Paris"), "Noel " + kAGrave + " Paris");
  EXPECT_EQ(EncodeText("\xC7" "a co\xFBte 5 \x80"), ".a coute 5 .");
  EXPECT_EQ(EncodeText("{[@\"]}\t\r\n"), "(.a .)...");
  EXPECT_EQ(EncodeText("<a/b>"), "<a/b>");
  EXPECT_EQ(EncodeText(""), "");
}

TEST(SplitText, CutsByByteCountAt80) {
  struct Case {
    std::size_t length;
    std::size_t first_length;
  };
  const Case cases[] = {{0, 0},    {1, 1},     {80, 80},   {81, 40},
                        {82, 41},  {160, 80},  {161, 80},  {480, 240}};
  for (const Case& c : cases) {
    std::string encoded;
    for (std::size_t i = 0; i < c.length; ++i) encoded += static_cast<char>('A' + i % 26);
    const TTextParts parts = SplitText(encoded);
    EXPECT_EQ(parts.first, encoded.substr(0, c.first_length)) << "length " << c.length;
    EXPECT_EQ(parts.second, encoded.substr(c.first_length)) << "length " << c.length;
  }
}

TEST(SplitText, OneCharacterIsOnePart) {
  const TTextParts letter = SplitText(EncodeText("z"));
  EXPECT_EQ(letter.first, "z");
  EXPECT_EQ(letter.second, "");
  const TTextParts accented = SplitText(EncodeText("\xF9"));
  EXPECT_EQ(accented.first, kUGrave);
  EXPECT_EQ(accented.second, "");
}

TEST(SplitText, ShortWorkedExampleStaysOnePart) {
  const TTextParts parts = SplitText(EncodeText("No\xEBl \xE0 Paris"));
  EXPECT_EQ(parts.first.size(), 14u);
  EXPECT_EQ(parts.second, "");
}

TEST(SplitText, DividesAnAccentSequenceBetweenTheParts) {
  const std::string forty(40, 'a');

  const std::string after_shift = EncodeText(forty + "\xE9" + forty);
  ASSERT_EQ(after_shift.size(), 83u);
  const TTextParts shift_cut = SplitText(after_shift);
  EXPECT_EQ(shift_cut.first, forty + "\x19");
  EXPECT_EQ(shift_cut.second, "\x42\x65" + forty);

  const std::string after_mark = EncodeText(forty + "\xE9" + forty + "a");
  ASSERT_EQ(after_mark.size(), 84u);
  const TTextParts mark_cut = SplitText(after_mark);
  EXPECT_EQ(mark_cut.first, forty + "\x19\x42");
  EXPECT_EQ(mark_cut.second, "e" + forty + "a");
}

TEST(SplitText, HundredSixtyAcuteEsGiveTwo240ByteHalves) {
  std::string half;
  for (int i = 0; i < 80; ++i) half += kEAcute;
  const std::string encoded = EncodeText(std::string(160, '\xE9'));
  ASSERT_EQ(encoded, half + half);
  const TTextParts parts = SplitText(encoded);
  EXPECT_EQ(parts.first, half);
  EXPECT_EQ(parts.second, half);
}

// Random texts: whatever the input, the encoded text holds only what the
// server reads, every shift starts a whole accent sequence, and the parts
// join back to it.
TEST(EncodeText, RandomTextsKeepTheInvariant) {
  const support::TTestSeed seed(20240613);
  std::mt19937 random(seed.Value());
  std::uniform_int_distribution<std::size_t> length_of(0, 400);
  std::uniform_int_distribution<int> byte_of(0, 255);
  for (int round = 0; round < 5000; ++round) {
    std::string text(length_of(random), '\0');
    for (char& c : text) c = static_cast<char>(byte_of(random));
    SCOPED_TRACE("round " + std::to_string(round));

    const std::string encoded = EncodeText(text);
    const std::size_t kept = std::min<std::size_t>(text.size(), 160);
    std::size_t accented = 0;
    for (std::size_t i = 0; i < kept; ++i) accented += IsAccented(text[i]);
    ASSERT_EQ(encoded.size(), kept + 2 * accented);
    ASSERT_LE(encoded.size(), 480u);

    for (std::size_t i = 0; i < encoded.size(); ++i) {
      const unsigned char byte = encoded[i];
      ASSERT_TRUE(Allowed(byte)) << "byte 0x" << std::hex << int{byte} << " at " << std::dec << i;
      if (byte != 0x19) continue;
      ASSERT_LT(i + 2, encoded.size());
      ASSERT_TRUE(encoded[i + 1] == 0x41 || encoded[i + 1] == 0x42);
      ASSERT_NE(std::string("aeu").find(encoded[i + 2]), std::string::npos);
    }

    const TTextParts parts = SplitText(encoded);
    ASSERT_EQ(parts.first + parts.second, encoded);
    ASSERT_EQ(parts.first.size(), encoded.size() <= 80 ? encoded.size() : encoded.size() / 2);
  }
}

}  // namespace
