/*
 * Runs tables of written phone numbers through RecipientForm and RecipientHint. The first table
 * fixes the form each input turns into; the second passes that form on to RecipientRefusal and
 * checks that a hint appears only for a refused number, and not for each of those. No modem, spool
 * or process is involved.
 */
#include "queue/recipient_form.h"

#include <gtest/gtest.h>

#include <string>

#include "queue/message.h"

namespace {

using queue::RecipientForm;
using queue::RecipientHint;

TEST(RecipientForm, WrittenFormsBecomeTheProgramsForm) {
  // A leading "+" turns into 00 and separators between digits go: "+33 6 12-34-56-78" gives
  // 0033612345678. Input that breaks the pattern anywhere comes back whole, never half cleaned.
  const struct {
    std::string written, form;
  } cases[] = {
      {"0612345678", "0612345678"},
      {"06 12 34 56 78", "0612345678"},
      {"06.12.34.56.78", "0612345678"},
      {"07-12-34-56-78", "0712345678"},
      {"06  12 . 34-56--78", "0612345678"},
      {"+33612345678", "0033612345678"},
      {"+33 6 12-34-56-78", "0033612345678"},
      {"+44 7700.900123", "00447700900123"},
      {"0033 6 12 34 56 78", "0033612345678"},
      {"+1", "001"},
      // Not a number written with separators: left as it is for the
      // program's rule to refuse.
      {"", ""},
      {"+", "+"},
      {"+ 33 6 12 34 56 78", "+ 33 6 12 34 56 78"},
      {"+0612345678", "+0612345678"},
      {"+33 (0)6 12 34 56 78", "+33 (0)6 12 34 56 78"},
      {" 0612345678", " 0612345678"},
      {"0612345678 ", "0612345678 "},
      {"06 12 34 56 78-", "06 12 34 56 78-"},
      {"06/12/34/56/78", "06/12/34/56/78"},
      {"06\t12 34 56 78", "06\t12 34 56 78"},
      {"06 12 34 56 78\n", "06 12 34 56 78\n"},
      {"++33612345678", "++33612345678"},
      {"06ABCDEFGH", "06ABCDEFGH"},
      {"0\302\240612345678", "0\302\240612345678"},  // a no-break space
  };
  for (const auto& c : cases)
    EXPECT_EQ(RecipientForm(c.written), c.form) << '"' << c.written << '"';
}

TEST(RecipientForm, HintOnlyWhereTheFormIsStillRefused) {
  // "01 45 67 89 01" is cleaned to 0145678901 and still refused, so it gets a hint. Inputs with a
  // control character are refused without one.
  const struct {
    std::string written;
    bool refused, hinted;
  } cases[] = {
      {"06 12 34 56 78", false, false},
      {"+33 6 12 34 56 78", false, false},
      {"0033612345678", false, false},
      {"01 45 67 89 01", true, true},
      {"6 12 34 56 78", true, true},
      {"33612345678", true, true},
      {"+0612345678", true, true},
      {"+33 (0)6 12 34 56 78", true, true},
      {"", true, true},
      // The reason says it all: no hint to write the number otherwise.
      {"06 12 34 56\17778", true, false},
      {"+33\n612345678", true, false},
  };
  for (const auto& c : cases) {
    // The refusal is judged on the converted form, while the hint is asked for with the text as
    // written.
    EXPECT_EQ(!queue::RecipientRefusal(RecipientForm(c.written)).empty(), c.refused)
        << '"' << c.written << '"';
    EXPECT_EQ(!RecipientHint(c.written).empty(), c.hinted) << '"' << c.written << '"';
  }
  EXPECT_EQ(
      RecipientHint("+0612345678"),
      "write ten digits beginning 06 or 07, or 00 and the country code before any other number; "
      "\"+\" stands for 00, and blanks, dots and dashes between digits are left out: "
      "\"+33 6 12 34 56 78\" is written 0033612345678");
}

}  // namespace
