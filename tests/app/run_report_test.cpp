// The line a run leaves in the system log, and what --help and --version answer.
#include "app/run_report.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/usage.h"
#include "platform/classlib/commandline.h"
#include "platform/system/diagnostics.h"

namespace {

TEST(RunReport, LineHoldsRecipientOutcomeFailureAndCauses) {
  const struct {
    std::string recipient;
    bool sent;
    std::string failure;
    std::vector<std::string> causes;
    // Each row pins one branch of the line. A sent run introduces its causes with "note:", a
    // failed one with "cause:", and several causes are joined by "; ". An empty failure text
    // leaves no colon after "not sent". The byte 0xE9 comes out as the UTF-8 pair C3 A9, and the
    // escape byte 0x1B as the four visible characters \x1B.
    std::string line;
  } cases[] = {
      {"0612345678", true, "", {}, "recipient 0612345678: sent"},
      {"0612345678", true, "", {"no configuration read from /x.ini"},
       "recipient 0612345678: sent; note: no configuration read from /x.ini"},
      {"0033612345678", false, "ERREUR: Pas de tonalit\xE9", {"the modem answered \"NO DIALTONE\""},
       "recipient 0033612345678: not sent: ERREUR: Pas de tonalit\xC3\xA9; cause: the modem "
       "answered \"NO DIALTONE\""},
      {"0612345678", false, "ERREUR: Impossible d'ouvrir le port de communication",
       {"a", "b"},
       "recipient 0612345678: not sent: ERREUR: Impossible d'ouvrir le port de communication; "
       "cause: a; b"},
      {"06\x1b[2J", false, "", {}, "recipient 06\\x1B[2J: not sent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunReportLine(c.recipient, c.sent, c.failure, c.causes), c.line);
  }
}

TEST(Usage, OnlyTheLoneOptionAsksForInformation) {
  const struct {
    std::vector<const char*> arguments;
    std::string begins;  // "" when nothing is asked for
  } cases[] = {
      {{"--help"}, "Usage: ostrel RECIPIENT WORD...\n"},
      {{"-h"}, "Usage: ostrel RECIPIENT WORD...\n"},
      {{"--version"}, "ostrel " OSTREL_PROJECT_VERSION "\n"},
      {{"-V"}, "ostrel " OSTREL_PROJECT_VERSION "\n"},
      {{"--help", "x"}, ""},
      {{"0612345678", "--version"}, ""},
      {{"--Help"}, ""},
      {{"-v"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // The program name takes argv[0], so the empty row still passes a count of 1 and "--help"
    // alone passes 2.
    std::vector<const char*> argv = {"/opt/ostrel/ostrel"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    TCauseLog causes;
    // RequestedInformation takes no argument and answers from the command line stored here, so
    // this call has to come first in each round.
    SetCommandLine(static_cast<int>(argv.size()), argv.data(), causes);
    const auto information = RequestedInformation();
    EXPECT_EQ(information.has_value(), !c.begins.empty()) << argv.size();
    if (information) {
      // Searching backwards from position 0 can only match at the start, which makes this a prefix
      // test: the rest of the help text may change freely.
      EXPECT_EQ(information->rfind(c.begins, 0), 0u) << *information;
    }
  }
}

}  // namespace
