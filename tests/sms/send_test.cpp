// `Send` in this process, on the port of the virtual modem: what the
// component itself leaves behind (state, bar, properties, the state of each
// notification).
#include <gtest/gtest.h>

#include "e2e/vmodem_harness.h"
#include "platform/application.h"
#include "sms/nvlsms.h"

namespace {

struct Notes {
  std::vector<std::pair<TState, std::string>> all;
  std::vector<int> positions;
  TNvlSms* sms = nullptr;
  void OnNotification(TObject*, TState state, std::string message) {
    all.emplace_back(state, message);
    positions.push_back(sms->Position());
  }
};

class SendTest : public testing::Test {
 protected:
  void Call(const std::vector<std::string>& modem_options, const std::string& init = "") {
    e2e::Vmodem modem(modem_options);
    ASSERT_FALSE(modem.DevicePath().empty());
    notes_.sms = &sms_;
    sms_.SetOnNotification(TNotificationEvent(&notes_, &Notes::OnNotification));
    sms_.SetPort(modem.DevicePath());
    sms_.SetInitString(init);
    sms_.SetText("Bonjour");
    sms_.SetSendTo("0612345678");
    sms_.Send();
  }

  TApplication application_;
  TNvlSms sms_{nullptr};
  Notes notes_;
};

TEST_F(SendTest, FailureLeavesTheBarAtTheFailedStep) {
  Call({"--fail", "part1"});
  EXPECT_EQ(sms_.State(), sError);
  EXPECT_EQ(sms_.Position(), 9);
  ASSERT_GE(notes_.all.size(), 2u);
  const std::vector<std::pair<TState, std::string>> last(notes_.all.end() - 2, notes_.all.end());
  EXPECT_EQ(last, (std::vector<std::pair<TState, std::string>>{
                      {sError, "ERREUR: Impossible d'envoyer le d\xE9" "but du message"},
                      {sSending, "Le port de communication est ferm\xE9"}}));
  EXPECT_EQ(sms_.ComponentCount(), 0);  // the port was freed
}

TEST_F(SendTest, SuccessReportsProgressOnlyAndRewindsTheBar) {
  Call({}, "&K3");
  EXPECT_EQ(sms_.State(), sSent);
  EXPECT_EQ(sms_.Position(), 0);
  EXPECT_EQ(sms_.InitString(), "AT&K3");
  for (const auto& [state, message] : notes_.all) EXPECT_EQ(state, sSending) << message;
  // The bar moves from 1 to 11 over the steps; the success note comes at 11.
  ASSERT_GE(notes_.positions.size(), 3u);
  EXPECT_EQ(notes_.positions[1], 1);
  EXPECT_EQ(notes_.positions[notes_.positions.size() - 2], 11);
  EXPECT_EQ(sms_.ComponentCount(), 0);
}

}  // namespace
