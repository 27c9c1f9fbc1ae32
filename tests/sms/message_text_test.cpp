// The message made from its words, and what the call will change of it.
#include "sms/message_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Empty words are skipped; blanks inside a word stay; control characters and
// blanks go from both ends only.
TEST(JoinWords, OneBlankBetweenWordsNoneAtTheEnds) {
  const struct {
    std::vector<std::string> words;
    std::string text;
  } cases[] = {
      {{"Bonjour", "\xE0", "tous"}, "Bonjour \xE0 tous"},
      {{"Bonjour", "", "\xC3\xA0", " tous "}, "Bonjour \xC3\xA0  tous"},
      {{"  deux  blancs  "}, "deux  blancs"},
      {{"\t\x01" "a\x1F", "\r\n"}, "a"},
      {{"  ", "\t"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinWords(c.words), c.text) << c.text;
}

// Only what the call really changes is warned about: the cut past 160
// characters, and characters other than "." itself that go out as ".".
TEST(MessageWarnings, SayWhatTheCallChanges) {
  const std::string cut = "the message has 161 characters: only the first 160 are sent";
  const struct {
    std::string message;
    std::vector<std::string> warnings;
  } cases[] = {
      {"Bonjour. \xE0 \xE9t\xE9 (@{})", {}},
      {std::string(160, 'a'), {}},
      {std::string(161, 'a'), {cut}},
      {"5 \x80 \x9C"
       "uvre \x80\t~",
       {"the server's character set lacks \"\xE2\x82\xAC\", \"\xC5\x93\", \"\\x09\", \"~\": sent "
        "as \".\""}},
      // Past the cut nothing is sent, so nothing is lost there.
      {std::string(160, 'a') + "\x80",
       {"the message has 161 characters: only the first 160 are sent"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> english, local;
    for (const TDiagnostic& warning : MessageWarnings(c.message)) {
      english.push_back(warning.English);
      local.push_back(warning.Local);
    }
    EXPECT_EQ(english, c.warnings) << c.message;
    EXPECT_EQ(local, c.warnings) << c.message;  // no catalogue here: the same words
  }
}

// As the program is called: UTF-8 words, a decomposed letter composed first.
TEST(MessageWarnings, OfWordsAsTheSystemHandsThem) {
  EXPECT_TRUE(WarningsForWords({"  Bonjour", "a\xCC\x80", "\xC3\xA9t\xC3\xA9  "}).empty());
  const std::vector<TDiagnostic> warnings =
      WarningsForWords({std::string(100, 'a'), std::string(78, 'b'), "\xE2\x82\xAC"});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].English, "the message has 181 characters: only the first 160 are sent");
  const std::vector<TDiagnostic> lost = WarningsForWords({"5", "\xE2\x82\xAC"});
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].English, "the server's character set lacks \"\xE2\x82\xAC\": sent as \".\"");
}

}  // namespace
