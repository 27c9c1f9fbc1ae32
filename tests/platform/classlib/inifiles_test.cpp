#include "platform/classlib/inifiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "support/test_seed.h"

namespace {

namespace fs = std::filesystem;

const std::string kDefault = "DEFAULT";

class IniFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ostrel-inifiles-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    folder_ = pattern;
  }

  void TearDown() override {
    std::error_code ignored;  // a folder left behind in /tmp is harmless
    fs::permissions(folder_ / "ostrel.ini", fs::perms::owner_all, ignored);
    fs::remove_all(folder_, ignored);
  }

  std::string Write(const std::string& content) {
    const fs::path path = folder_ / "ostrel.ini";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path.string();
  }

  fs::path folder_;
};

struct Case {
  const char* what;
  std::optional<std::string> content;  // no file at all when absent
  const char* section;
  const char* key;
  std::string expected;
};

TEST_F(IniFileTest, ReadsByThePrivateProfileRules) {
  const std::string long_value(5000, 'x');
  const Case cases[] = {
      {"LF lines", "[OSTREL]\nPort=COM2\n", "OSTREL", "Port", "COM2"},
      {"CR LF lines", "[OSTREL]\r\nPort=COM2\r\nINIT=ATZ\r\n", "OSTREL", "INIT", "ATZ"},
      {"mixed line ends", "[A]\r\nx=1\n[OSTREL]\nPort=COM3\r\n", "OSTREL", "Port", "COM3"},
      {"no end on the last line", "[OSTREL]\nPort=COM4", "OSTREL", "Port", "COM4"},
      {"blanks around names and values", "  [ OSTREL ]  \n\t Port \t=\t COM5  \t\r\n", "OSTREL",
       "Port", "COM5"},
      {"blanks inside a value kept", "[OSTREL]\nPrefixe= 0, 1 \n", "OSTREL", "Prefixe", "0, 1"},
      {"section letter case", "[ostrel]\nPort=COM6\n", "OSTREL", "Port", "COM6"},
      {"key letter case", "[OSTREL]\nPORT=COM7\n", "Ostrel", "port", "COM7"},
      {"double quotes", "[OSTREL]\nPort=\"COM8\"\n", "OSTREL", "Port", "COM8"},
      {"single quotes", "[OSTREL]\nPort='COM9'\n", "OSTREL", "Port", "COM9"},
      {"blanks inside quotes kept", "[OSTREL]\nINIT=  \" AT&F \"  \n", "OSTREL", "INIT", " AT&F "},
      {"one pair of quotes only", "[OSTREL]\nINIT=\"\"AT\"\"\n", "OSTREL", "INIT", "\"AT\""},
      {"unmatched quotes kept", "[OSTREL]\nINIT=\"AT'\n", "OSTREL", "INIT", "\"AT'"},
      {"a lone quote kept", "[OSTREL]\nINIT=\"\n", "OSTREL", "INIT", "\""},
      {"empty quotes", "[OSTREL]\nINIT=\"\"\n", "OSTREL", "INIT", ""},
      {"missing file", std::nullopt, "OSTREL", "Port", kDefault},
      {"empty file", "", "OSTREL", "Port", kDefault},
      {"missing section", "[OTHER]\nPort=COM2\n", "OSTREL", "Port", kDefault},
      {"missing key", "[OSTREL]\nINIT=ATZ\n", "OSTREL", "Port", kDefault},
      {"key of another section", "[OSTREL]\n[OTHER]\nPort=COM2\n", "OSTREL", "Port", kDefault},
      {"empty value", "[OSTREL]\nPort=\n", "OSTREL", "Port", ""},
      {"blank value", "[OSTREL]\r\nPort=  \t\r\n", "OSTREL", "Port", ""},
      {"a 5,000-character line", "[OSTREL]\nINIT=" + long_value + "\n", "OSTREL", "INIT",
       long_value.substr(0, 2047)},
      {"a 5,000-character quoted value", "[OSTREL]\nINIT=\"" + long_value + "\"\n", "OSTREL",
       "INIT", long_value.substr(0, 2047)},
      {"equals sign in the value", "[OSTREL]\nINIT=ATS0=1\n", "OSTREL", "INIT", "ATS0=1"},
      {"comment line", "[OSTREL]\n;Port=COM2\n  ; Port=COM3\n", "OSTREL", "Port", kDefault},
      {"semicolon in a value kept", "[OSTREL]\nPort=COM2 ; old\n", "OSTREL", "Port", "COM2 ; old"},
      {"first key wins", "[OSTREL]\nPort=COM2\nport=COM3\n", "OSTREL", "Port", "COM2"},
      {"first section wins", "[OSTREL]\nPort=COM2\n[Ostrel]\nPort=COM3\n", "OSTREL", "Port",
       "COM2"},
      {"repeated section unseen", "[OSTREL]\nPort=COM2\n[OSTREL]\nINIT=ATZ\n", "OSTREL", "INIT",
       kDefault},
      {"line without equals sign", "[OSTREL]\nnonsense\nPort=COM2\n", "OSTREL", "Port", "COM2"},
      {"key without name", "[OSTREL]\n=COM2\n", "OSTREL", "", kDefault},
      {"key before any section", "Port=COM2\n[OSTREL]\n", "OSTREL", "Port", kDefault},
      {"text after the bracket", "[OSTREL] old\nPort=COM2\n", "OSTREL", "Port", "COM2"},
      {"unclosed section", "[OSTREL]\nPort=COM2\n[OTHER\nINIT=ATZ\n", "OSTREL", "INIT", kDefault},
      {"Windows-1252 bytes kept", "[OSTREL]\nFichierOK=r\xE9sultat.txt\n", "OSTREL", "FichierOK",
       "r\xE9sultat.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove(folder_ / "ostrel.ini", ignored);
    const std::string name = c.content ? Write(*c.content) : (folder_ / "ostrel.ini").string();
    const TIniFile ini(name);
    EXPECT_EQ(ini.ReadString(c.section, c.key, kDefault), c.expected);
  }
}

TEST_F(IniFileTest, ReadsTheFileOnceOnly) {
  const std::string name = Write("[OSTREL]\nPort=COM2\n");
  const TIniFile ini(name);
  Write("[OSTREL]\nPort=COM3\n");
  EXPECT_EQ(ini.ReadString("OSTREL", "Port", kDefault), "COM2");
}

TEST_F(IniFileTest, BinaryGarbageGivesDefaultsAndLaterLinesStillCount) {
  const support::TTestSeed seed(4711);
  std::mt19937 random(seed.Value());
  std::string garbage(64 * 1024, '\0');
  for (char& c : garbage) c = static_cast<char>(random());

  const TIniFile only_garbage(Write(garbage));
  EXPECT_EQ(only_garbage.ReadString("OSTREL", "Port", kDefault), kDefault);

  const std::string port("CO\0M2", 5);
  const TIniFile mixed(Write(garbage + "\n[OSTREL]\nPort=" + port + "\n" + garbage));
  EXPECT_EQ(mixed.ReadString("OSTREL", "Port", kDefault), port);
}

TEST_F(IniFileTest, EnormousFileIsReadOnlyAtItsHead) {
  const std::string name = Write("[OSTREL]\nPort=COM2\n");
  {
    std::fstream file(name, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(std::streamoff{16} * 1024 * 1024);
    file << "\nINIT=ATZ\n";
  }
  fs::resize_file(name, std::uintmax_t{8} * 1024 * 1024 * 1024);  // sparse: no disk used
  const TIniFile ini(name);
  EXPECT_EQ(ini.ReadString("OSTREL", "Port", kDefault), "COM2");
  EXPECT_EQ(ini.ReadString("OSTREL", "INIT", kDefault), kDefault);
}

// A file that is not read says why; a FIFO that nothing writes is not waited for.
TEST_F(IniFileTest, NonRegularFilesGiveDefaultsAndSayWhy) {
  const std::string fifo = (folder_ / "fifo.ini").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string name;
    std::string unread;
  } cases[] = {
      {folder_.string(), "(EISDIR)"},
      {"/dev/zero", "not a regular file"},
      {"/dev/null", "not a regular file"},
      {fifo, "not a regular file"},
      {(folder_ / "missing.ini").string(), "(ENOENT)"},
      {(folder_ / "missing" / "x.ini").string(), "(ENOENT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TIniFile ini(c.name);
    EXPECT_EQ(ini.ReadString("OSTREL", "Port", kDefault), kDefault);
    EXPECT_NE(ini.Unread().Local.find(c.unread), std::string::npos) << ini.Unread().Local;
  }
}

TEST_F(IniFileTest, AFileReadSaysNothingEvenWhenEmpty) {
  for (const std::string content : {"", "[OSTREL]\nPort=COM2\n", "no section"}) {
    SCOPED_TRACE(content);
    EXPECT_EQ(TIniFile(Write(content)).Unread().Local, "");
  }
}

TEST_F(IniFileTest, UnreadableFileGivesDefaults) {
  const std::string name = Write("[OSTREL]\nPort=COM2\n");
  fs::permissions(name, fs::perms::none);
  if (std::ifstream(name).is_open()) GTEST_SKIP() << "this user reads files regardless of permissions";
  const TIniFile ini(name);
  EXPECT_EQ(ini.ReadString("OSTREL", "Port", kDefault), kDefault);
  EXPECT_NE(ini.Unread().Local.find("(EACCES)"), std::string::npos) << ini.Unread().Local;
}

}  // namespace
