// The causes a call notes from what the modem or the server sent back: what
// may show of an answer on a terminal and in the system log.
#include "sms/causes.h"

#include <gtest/gtest.h>

namespace {

TEST(AnswerCause, ShowsTheAnswerOnOneLineEscapedAndWithoutItsTokens) {
  const struct {
    std::string who, received, cause;
  } cases[] = {
      {"the modem", "", "nothing came back from the modem in time"},
      {"the modem", "\r\n\r\n", "nothing came back from the modem in time"},
      {"the modem", "\r\nNO DIALTONE\r\n", "the modem answered \"NO DIALTONE\""},
      {"the server", "\r\nr\xE9ponse\x1b[2J\r\n", "the server answered \"r\xC3\xA9ponse\\x1B[2J\""},
      // A token handed out, an identifier echoed back, an answer cut inside a token.
      {"the server", "\r\n<SECRET42>\r\nsuite?",
       "the server answered \"<SE\xE2\x80\xA6 (8 characters)> suite?\""},
      {"the server", "<T0KEN12345>\x13\x41\r\nIdentifiant inconnu\r\nId?",
       "the server answered \"<T0\xE2\x80\xA6 (10 characters)>\\x13A Identifiant inconnu Id?\""},
      {"the server", "\r\n<SECRETTO", "the server answered \"<SE\xE2\x80\xA6 (8 characters)\""},
      {"the server", "<AB\r\nCD>", "the server answered \"<AB\xE2\x80\xA6 (6 characters)>\""},
      {"the server", "<A> <> <\x1b[K>",
       "the server answered \"<\xE2\x80\xA6 (1 character)> <\xE2\x80\xA6 (0 characters)> "
       "<\\x1B\xE2\x80\xA6 (3 characters)>\""},
  };
  for (const auto& c : cases) EXPECT_EQ(AnswerCause(c.who, c.received), c.cause) << c.received;
}

TEST(AnswerCause, LongAnswerShowsItsEndAndNoMoreOfAToken) {
  const std::string token(300, 'K');
  const std::string cause = AnswerCause("the server", std::string(400, '-') + "<" + token + ">");
  EXPECT_EQ(cause.rfind("the server answered \"...", 0), 0u) << cause;
  EXPECT_NE(cause.find("<KK\xE2\x80\xA6 (300 characters)>\""), std::string::npos) << cause;
  EXPECT_EQ(cause.find("KKK"), std::string::npos) << cause;
  // A long token alone: its end is cut, never shown.
  const std::string alone = AnswerCause("the server", "<" + token);
  EXPECT_EQ(alone, "the server answered \"<KK\xE2\x80\xA6 (300 characters)\"");
}

}  // namespace
