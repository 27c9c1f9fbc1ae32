#include <gtest/gtest.h>

#include <vector>

#include "app/uostrel.h"
#include "platform/classlib/commandline.h"
#include "platform/system/diagnostics.h"

namespace {

void SetArguments(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "ostrel");
  TCauseLog causes;
  SetCommandLine(static_cast<int>(arguments.size()), arguments.data(), causes);
}

TEST(CommandLine, RecipientRuleAndComponentForm) {
  const struct {
    std::string recipient;
    bool accepted;
    std::string for_component;
  } cases[] = {
      {"0612345678", true, "0612345678"},
      {"0712345678", true, "0712345678"},
      {"0812345678", false, ""},
      {"061234567", false, ""},
      {"06123456789", false, ""},
      {"+33612345678", false, ""},
      {"06ABCDEFGH", true, "06ABCDEFGH"},
      {"0033612345678", true, "+33612345678"},
      {"00", true, "+"},
      {"00" + std::string(200, '1'), true, "+" + std::string(128, '1')},
      {"0", false, ""},
      // A control character anywhere refuses the recipient: in a result line
      // it would forge lines of its own.
      {"06\r\n123456", false, ""},
      {"00\r\n01/01/2030 - 00:00:00 - Le message a \xE9t\xE9 envoy\xE9 au 0699999999", false, ""},
      {"0033\t612345678", false, ""},
      {"0612345\x7F" "78", false, ""},
      {"00" + std::string(1, '\0') + "33", false, ""},
      {"06\xFF\xFE\x80\x81xxxx", true, "06\xFF\xFE\x80\x81xxxx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RecipientAccepted(c.recipient), c.accepted) << c.recipient;
    if (c.accepted) {
      EXPECT_EQ(RecipientForComponent(c.recipient), c.for_component);
    }
  }
}

TEST(CommandLine, MessageFromArguments) {
  const struct {
    std::vector<const char*> arguments;
    std::string message;
  } cases[] = {
      {{"0612345678", "Bonjour", "\xC3\xA0", "tous"}, "Bonjour \xE0 tous"},
      {{"0612345678", "deux  blancs"}, "deux  blancs"},
      {{"0612345678", "  au d\xC3\xA9" "but", "et", "\xC3\xA0 la fin  "}, "au d\xE9" "but et \xE0 la fin"},
      {{"0612345678", "   "}, ""},
      {{"0612345678", "\t\x01mot\r\n"}, "mot"},
      {{"0612345678"}, ""},
  };
  for (const auto& c : cases) {
    SetArguments(c.arguments);
    EXPECT_EQ(MessageFromArguments(), c.message);
  }
}

}  // namespace
