// The causes a call notes from what the modem or the server sent back, or
// never sent: what may show of an answer on a terminal and in the system log.
#include "sms/causes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "comport/zcomport.h"
#include "sms/tokens.h"

namespace {

TEST(AnswerCause, ShowsTheAnswerOnOneLineEscapedAndWithoutItsTokens) {
  const struct {
    TAnswerer who;
    std::string received, cause;
  } cases[] = {
      {TAnswerer::aModem, "", "nothing came back from the modem in time"},
      {TAnswerer::aModem, "\r\n\r\n", "nothing came back from the modem in time"},
      {TAnswerer::aModem, "\r\nNO DIALTONE\r\n", "the modem answered \"NO DIALTONE\""},
      {TAnswerer::aServer, "\r\nr\xE9ponse\x1b[2J\r\n",
       "the server answered \"r\xC3\xA9ponse\\x1B[2J\""},
      // A token handed out, an identifier echoed back, an answer cut inside a token.
      {TAnswerer::aServer, "\r\n<SECRET42>\r\nsuite?",
       "the server answered \"<SE\xE2\x80\xA6 (8 characters)> suite?\""},
      {TAnswerer::aServer, "<T0KEN12345>\x13\x41\r\nIdentifiant inconnu\r\nId?",
       "the server answered \"<T0\xE2\x80\xA6 (10 characters)>\\x13A Identifiant inconnu Id?\""},
      {TAnswerer::aServer, "\r\n<SECRETTO",
       "the server answered \"<SE\xE2\x80\xA6 (8 characters)\""},
      {TAnswerer::aServer, "<AB\r\nCD>", "the server answered \"<AB\xE2\x80\xA6 (6 characters)>\""},
      {TAnswerer::aServer, "<A> <> <\x1b[K>",
       "the server answered \"<\xE2\x80\xA6 (1 character)> <\xE2\x80\xA6 (0 characters)> "
       "<\\x1B\xE2\x80\xA6 (3 characters)>\""},
  };
  for (const auto& c : cases) EXPECT_EQ(AnswerCause(c.who, c.received).English, c.cause) << c.received;
}

TEST(AnswerCause, LongAnswerShowsItsEndAndNoMoreOfAToken) {
  const std::string token(300, 'K');
  const std::string cause =
      AnswerCause(TAnswerer::aServer, std::string(400, '-') + "<" + token + ">").English;
  EXPECT_EQ(cause.rfind("the server answered \"...", 0), 0u) << cause;
  EXPECT_NE(cause.find("<KK\xE2\x80\xA6 (300 characters)>\""), std::string::npos) << cause;
  EXPECT_EQ(cause.find("KKK"), std::string::npos) << cause;
  // A long token alone: its end is cut, never shown.
  const std::string alone = AnswerCause(TAnswerer::aServer, "<" + token).English;
  EXPECT_EQ(alone, "the server answered \"<KK\xE2\x80\xA6 (300 characters)\"");
}

// The wait after CONNECT sends no command: what the modem said before it is
// no answer of the server's.
TEST(MissingPromptCause, SaysWhatNeverCameAndOnlyWhatTheServerSentAfterConnect) {
  const std::string missing = "no \"Id?\" from the server within 20 s after CONNECT";
  const struct {
    std::string received, cause;
  } cases[] = {
      {"\r\nCONNECT 1200\r\n", missing},
      {"", missing},
      {"ATDT0899700700\r\r\nCONNECT\r\n\r\n", missing},
      {"\r\nCONNECT 1200\r\n\x1b[2J<SECRET42>\r\nBienvenue",
       missing + "; it sent \"\\x1B[2J<SE\xE2\x80\xA6 (8 characters)> Bienvenue\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MissingPromptCause("Id?", 20, c.received).English, c.cause) << c.received;
}

}  // namespace

// A failure that knows more than its text carries that cause to the step
// that catches it; any other gives its text.
TEST(HandledExceptionCause, TheCauseAnExceptionCarriesElseItsText) {
  const auto cause_of = [](const std::function<void()>& raise) {
    try {
      raise();
    } catch (...) {
      return HandledExceptionCause().English;
    }
    return std::string("(nothing raised)");
  };
  const struct {
    std::function<void()> raise;
    std::string cause;
  } cases[] = {
      {[] {
         throw ETokenStoreError(ERegistryException(
             TDiagnostic{"Registry store: /s/registry.reg: x", "Registre : /s/registry.reg : x"}));
       },
       "Token store: Registry store: /s/registry.reg: x"},
      {[] {
         throw EComError(2, "Fichier introuvable",
                         {"/dev/ttyS7: no such device", "/dev/ttyS7 : aucun p\xC3\xA9riph\xC3\xA9rique"});
       },
       "/dev/ttyS7: no such device"},
      {[] { throw EComError(0, "Port d\xE9j\xE0 ouvert"); },
       "the port refused: Port d\xC3\xA9j\xC3\xA0 ouvert"},
      {[] { throw Exception("caf\xE9"); }, "caf\xC3\xA9"},
      {[] { throw 1; }, "an unknown exception"},
  };
  for (const auto& c : cases) EXPECT_EQ(cause_of(c.raise), c.cause);
}
