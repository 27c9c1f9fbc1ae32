#include "sms/tokens.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/registry.h"
#include "support/files.h"

namespace {

const char kKeyPath[] = "Software\\NORVALE\\NvlSms";

// Each test keeps its tokens in a store of its own.
class TokensTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", folder_.Path().c_str(), 1);
  }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }
  static void Store(const std::string* list) {
    TRegIniFile registry("");
    if (list) {
      registry.WriteString(kKeyPath, "Jetons", *list);
    } else {
      registry.DeleteKey(kKeyPath, "Jetons");
    }
  }
  static std::string Stored() { return TRegIniFile("").ReadString(kKeyPath, "Jetons", "(none)"); }

  support::TempDir folder_;
};

TEST_F(TokensTest, OperationsOnStoredLists) {
  const std::string one = "T1", two = "T1/T2", leading = "/T2", empty = "";
  const struct {
    const std::string* stored;
    std::string identifier;
    std::string server_answer;
    std::string after_append;
    std::string after_consume;
  } cases[] = {
      {nullptr, "SMS2", "suite?", "(none)", "(none)"},
      {nullptr, "SMS2", "<T9>suite?", "T9", "(none)"},
      {&empty, "SMS2", "<>suite?", "", ""},
      {&one, "<T1>", "suite?", "T1", "(none)"},
      {&one, "<T1>", "<>suite?", "T1/", ""},
      {&one, "<T1>", "x<T2>y<T3>suite?", "T1/T2", "T2"},
      {&one, "<T1>", "> then <T2>", "T1", "(none)"},
      {&one, "<T1>", "<T2 without end", "T1", "(none)"},
      {&two, "<T1>", "suite?", "T1/T2", "T2"},
      {&leading, "<>", "suite?", "/T2", "T2"},
  };
  for (const auto& c : cases) {
    Store(c.stored);
    EXPECT_EQ(IdentifierFromTokens(), c.identifier) << c.server_answer;
    AppendToken(c.server_answer);
    EXPECT_EQ(Stored(), c.after_append) << c.server_answer;
    ConsumeFirstToken();
    EXPECT_EQ(Stored(), c.after_consume) << c.server_answer;
  }
}

TEST_F(TokensTest, ANumberInPlaceOfTheListRaises) {
  const auto store = folder_.Path() / "ostrel" / "registry.reg";
  std::filesystem::create_directories(store.parent_path());
  support::WriteFile(store, "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\NORVALE\\NvlSms]\r\n"
                            "\"Jetons\"=dword:0000002a\r\n");
  EXPECT_THROW(IdentifierFromTokens(), Exception);
}

}  // namespace
