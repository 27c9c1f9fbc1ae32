#include "platform/system/letter_case.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>

#include "support/command_output.h"
#include "support/files.h"

namespace {

struct CaseRow {
  std::string text, upper, lower;
};

TEST(CaseConversion, ChangesTheAsciiLettersOnly) {
  const CaseRow rows[] = {
      {"", "", ""},
      {"com1", "COM1", "com1"},
      {"AtZ oui", "ATZ OUI", "atz oui"},
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      // Windows-1252 letters (é É ÿ š Š) stay as they are, as in the class library.
      {"\xE9\xC9\xFF\x9A\x8A", "\xE9\xC9\xFF\x9A\x8A", "\xE9\xC9\xFF\x9A\x8A"},
      {std::string("a\0Z", 3), std::string("A\0Z", 3), std::string("a\0z", 3)},
  };
  for (const CaseRow& row : rows) {
    EXPECT_EQ(UpperCase(row.text), row.upper) << row.text;
    EXPECT_EQ(LowerCase(row.text), row.lower) << row.text;
  }
}

// Restores the C library's "C" character classes when the test ends.
struct TCTypeLocale {
  explicit TCTypeLocale(const std::string& name) : ok(std::setlocale(LC_CTYPE, name.c_str())) {}
  ~TCTypeLocale() { std::setlocale(LC_CTYPE, "C"); }
  const bool ok;
};

// In a Turkish locale the C library's toupper turns "i" into a dotted capital
// and tolower turns "I" into a dotless small letter; "ati" must still be "ATI".
TEST(CaseConversion, IgnoresATurkishLocale) {
  support::TempDir locales;
  const std::string name = "tr_TR.ISO-8859-9";
  CommandOutput("localedef -i tr_TR -f ISO-8859-9 '" + locales.File(name) + "' 2>/dev/null");
  setenv("LOCPATH", locales.Path().c_str(), 1);
  const TCTypeLocale turkish(name);
  unsetenv("LOCPATH");
  if (!turkish.ok) GTEST_SKIP() << "no Turkish locale could be generated (Debian package locales)";
  ASSERT_NE(std::toupper('i'), 'I');
  ASSERT_NE(std::tolower('I'), 'i');
  EXPECT_EQ(UpperCase("ati com1"), "ATI COM1");
  EXPECT_EQ(LowerCase("ATI COM1"), "ati com1");
}

}  // namespace
