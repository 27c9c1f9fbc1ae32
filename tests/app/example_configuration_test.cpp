// The commented configuration that the package installs as
// /etc/ostrel/ostrel.ini: as shipped it changes nothing but turns the log on.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/results.h"
#include "platform/classlib/inifiles.h"
#include "support/files.h"

namespace {

const std::string kExample = OSTREL_SOURCE_DIR "/app/ostrel.ini";

TEST(ExampleConfiguration, WritesOutEveryKeyWithItsDefaultButTheLog) {
  const TIniFile ini(kExample);
  const struct {
    const char* key;
    const char* default_value;
  } keys[] = {
      {"Port", "COM1"}, {"INIT", ""}, {"Prefixe", ""}, {"FichierErreur", ""}, {"FichierOK", ""}, {"LOG", "OUI"},
  };
  for (const auto& key : keys) {
    EXPECT_EQ(ini.ReadString("OSTREL", key.key, "<missing>"), key.default_value) << key.key;
  }

  const TConfiguration read = ReadConfiguration(kExample);
  const TConfiguration defaults = ReadConfiguration(OSTREL_SOURCE_DIR "/no-such-file.ini");
  EXPECT_EQ(read.Port, defaults.Port);
  EXPECT_EQ(read.Init, defaults.Init);
  EXPECT_EQ(read.Prefixe, defaults.Prefixe);
  EXPECT_EQ(read.FichierErreur, defaults.FichierErreur);
  EXPECT_EQ(read.FichierOK, defaults.FichierOK);
  EXPECT_FALSE(defaults.Logging);
  EXPECT_TRUE(read.Logging);
}

// Every line is a comment, the section, one of the keys or empty: a comment
// that lost its ";" could otherwise become a value.
TEST(ExampleConfiguration, HoldsOnlyCommentsTheSectionAndTheKeys) {
  const std::set<std::string> keys = {"Port", "INIT", "Prefixe", "FichierErreur", "FichierOK", "LOG"};
  const std::string text = support::ReadFileBytes(kExample);
  ASSERT_FALSE(text.empty());
  std::set<std::string> seen;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "the last line has no CR LF";
    const std::string line = text.substr(start, end - start);
    start = end + 2;
    if (line.empty() || line.front() == ';' || line == "[OSTREL]") continue;
    const std::string key = line.substr(0, line.find('='));
    EXPECT_TRUE(keys.count(key) == 1 && key.size() < line.size()) << line;
    EXPECT_TRUE(seen.insert(key).second) << "twice: " << key;
  }
  EXPECT_EQ(seen, keys);
}

// Windows-1252 with CR LF, as every file the program reads, and ASCII alone,
// so that its comments read alike in a terminal of any character set: every
// line ends CR LF, and every other byte is printable ASCII (the space included).
TEST(ExampleConfiguration, IsAsciiWithCrLf) {
  const std::string text = support::ReadFileBytes(kExample);
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(text.ends_with("\r\n")) << "the last line has no CR LF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    } else if (byte == '\r') {
      EXPECT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at " << i;
    } else {
      EXPECT_TRUE(byte >= 0x20 && byte < 0x7F)
          << "byte 0x" << std::hex << int{byte} << std::dec << " at " << i;
    }
  }
}

}  // namespace
