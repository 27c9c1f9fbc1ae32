#include "platform/dateutils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

#include "support/command_output.h"
#include "support/files.h"

namespace {

// Sets an environment variable for the test's length, restoring it after.
class TScopedVariable {
 public:
  TScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~TScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  TScopedVariable(const TScopedVariable&) = delete;
  TScopedVariable& operator=(const TScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct SeparatorRow {
  std::string locale;  // a source in /usr/share/i18n/locales, generated as UTF-8; "C" as it is
  char date, time;
};

// The result line holds the user's separators only where they are one ASCII
// byte: Japanese settings write a year sign and an hour sign, three bytes
// each in UTF-8.
TEST(DateTime, SeparatorsOfTheUsersLocaleOnlyWhereTheyAreOneAsciiByte) {
  const SeparatorRow rows[] = {
      {"C", '/', ':'},
      {"fi_FI", '.', '.'},  // "%d.%m.%Y", "%H.%M.%S"
      {"ja_JP", '/', ':'},  // "%Y<U5E74>%m<U6708>%d<U65E5>", "%H<U6642>%M<U5206>%S<U79D2>"
  };
  support::TempDir locales;
  const TScopedVariable path("LOCPATH", locales.Path().string());
  const TScopedVariable zone("TZ", "UTC0");
  tzset();
  for (const SeparatorRow& row : rows) {
    SCOPED_TRACE(row.locale);
    std::string name = row.locale;
    if (name != "C") {
      name += ".UTF-8";
      CommandOutput("localedef -i " + row.locale + " -f UTF-8 '" + locales.File(name) +
                    "' 2>/dev/null");
      const locale_t generated = newlocale(LC_TIME_MASK, name.c_str(), static_cast<locale_t>(0));
      if (generated == static_cast<locale_t>(0)) {
        GTEST_SKIP() << "no " << name << " locale could be generated (Debian package locales)";
      }
      freelocale(generated);
    }
    const TScopedVariable time_locale("LC_ALL", name);
    EXPECT_EQ(DateSeparator(), row.date);
    EXPECT_EQ(TimeSeparator(), row.time);
    EXPECT_EQ(FormatDateTime("dd/mm/yyyy - hh:nn:ss", 86400 * 365 + 3723),
              std::string("01") + row.date + "01" + row.date + "1971 - 01" + row.time + "02" +
                  row.time + "03");
  }
}

}  // namespace
