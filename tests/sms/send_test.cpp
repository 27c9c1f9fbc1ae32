// `Send` in this process, on the port of the virtual modem: what the
// component itself leaves behind (state, bar, properties, the state of each
// notification).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>

#include "comport/zcomport.h"
#include "platform/classlib/application.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_store.h"
#include "platform/system/diagnostics.h"
#include "sms/nvlsms.h"
#include "support/files.h"
#include "support/vmodem_harness.h"

namespace {

const char kKeyPath[] = "Software\\NORVALE\\NvlSms";

/// A close request that comes with a server prompt: from the step whose
/// progress text is `step`, the port's characters go through this probe,
/// which asks the application to close once `prompt` is in.
struct CloseAtPrompt {
  std::string step, prompt;
  /// Closes by a signal, taken in the pass after the prompt's; otherwise
  /// in the very pass that brings the prompt.
  bool by_signal = false;
  TNvlSms* sms = nullptr;
  bool closed = false;

  void Watch(const std::string& notification) {
    if (!step.empty() && notification == step) {
      CallPort->SetOnRxChar(TNotifyEvent(this, &CloseAtPrompt::RxChar));
    }
  }
  void RxChar(TObject* sender) {
    sms->PortRxChar(sender);
    if (closed || ReceivedText.find(prompt) == std::string::npos) return;
    closed = true;
    if (by_signal) {
      raise(SIGTERM);
    } else {
      Application->Terminate();
    }
  }
};

struct Notes {
  std::vector<std::pair<TState, std::string>> all;
  std::vector<int> positions;
  TNvlSms* sms = nullptr;
  CloseAtPrompt close;
  /// Run at each notification, after it is recorded.
  std::function<void(const std::string&)> also;
  void OnNotification(TObject*, TState state, std::string message) {
    all.emplace_back(state, message);
    positions.push_back(sms->Position());
    close.Watch(message);
    if (also) also(message);
  }
};

// Each call keeps the tokens it may be handed in a store of its own.
class SendTest : public testing::Test {
 protected:
  void SetUp() override { setenv("XDG_CONFIG_HOME", config_.Path().c_str(), 1); }
  void Call(const std::vector<std::string>& modem_options, const std::string& init = "") {
    e2e::Vmodem modem(modem_options);
    ASSERT_FALSE(modem.DevicePath().empty());
    notes_.sms = &sms_;
    notes_.close.sms = &sms_;
    sms_.SetOnNotification(TNotificationEvent(&notes_, &Notes::OnNotification));
    sms_.SetPort(modem.DevicePath());
    sms_.SetInitString(init);
    sms_.SetText("Bonjour");
    sms_.SetSendTo("0612345678");
    sms_.Send();
  }

  static void Store(const std::string& list) {
    TRegIniFile("").WriteString(kKeyPath, "Jetons", list);
  }
  static std::string Stored() { return TRegIniFile("").ReadString(kKeyPath, "Jetons", "(none)"); }
  bool Notified(const std::string& message) const {
    for (const auto& note : notes_.all) {
      if (note.second == message) return true;
    }
    return false;
  }

  support::TempDir config_;
  TApplication application_;
  TNvlSms sms_{nullptr};
  Notes notes_;
};

// The suite runs with a home of its own: whatever a test forgets to set, the
// store it reaches is never the user's.
TEST(SuiteEnvironment, TheStoreIsNotTheUsers) {
  const std::string home = OSTREL_TEST_HOME;
  ASSERT_STREQ(getenv("HOME"), home.c_str());
  ASSERT_STREQ(getenv("XDG_CONFIG_HOME"), (home + "/.config").c_str());
  EXPECT_EQ(RegistryStorePath().rfind(home + "/", 0), 0u) << RegistryStorePath();
}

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

// The server has taken the message, then the token store cannot be read to
// use up the token: the message is still delivered, and the store is left as
// it is, with the cause noted.
TEST_F(SendTest, AStoreThatFailsAfterDeliveryLeavesTheCallASuccess) {
  Store("T1");
  const std::string garbage = "not a registry file\r\n";
  notes_.also = [&](const std::string& message) {
    if (message == "Envoi de la fin du message...")
      support::WriteFile(RegistryStorePath(), garbage);
  };
  Call({});
  EXPECT_EQ(sms_.State(), sSent);
  EXPECT_TRUE(Notified("Fin du message envoy\xE9"));
  EXPECT_TRUE(Notified("Message pour 0612345678 transmis au serveur"));
  EXPECT_FALSE(Notified("ERREUR: Une erreur est apparue pendant l'envoi du message"));
  EXPECT_EQ(support::ReadFileBytes(RegistryStorePath()), garbage);
  const std::vector<std::string> causes = sms_.Causes().Noted();
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0].rfind("Token store: ", 0), 0u) << causes[0];
}

// Once the server has answered the second part with its next "numero?", the
// message is taken: a close request that comes with that prompt or in the
// pause after it ends the call early, but as a success that uses up the
// token. A close request that comes with the server's answer to the first
// part stops the call, and the token handed out in that answer is kept.
struct CloseCase {
  const char* name;
  const char* step;
  const char* prompt;
  bool by_signal;
  TState state;
  const char* stored;
};

const CloseCase kCloseCases[] = {
    {"SamePassAsLastPrompt", "Envoi de la fin du message...", "numero?", false, sSent, "T9"},
    {"JustAfterLastPrompt", "Envoi de la fin du message...", "numero?", true, sSent, "T9"},
    {"SamePassAsTokenAnswer", "Envoi du d\xE9" "but du message...", "suite?", false, sError,
     "T1/T9"},
    {"JustAfterTokenAnswer", "Envoi du d\xE9" "but du message...", "suite?", true, sError,
     "T1/T9"},
};

void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

class CloseAtServerAnswer : public SendTest, public testing::WithParamInterface<CloseCase> {};

TEST_P(CloseAtServerAnswer, KeepsWhatTheServerGave) {
  const CloseCase& c = GetParam();
  application_.CatchCloseSignals();
  Store("T1");
  notes_.close = CloseAtPrompt{c.step, c.prompt, c.by_signal};
  Call({"--token", "T9"});
  EXPECT_TRUE(notes_.close.closed);
  EXPECT_EQ(sms_.State(), c.state);
  EXPECT_EQ(Stored(), c.stored);
  EXPECT_EQ(Notified("Message pour 0612345678 transmis au serveur"), c.state == sSent);
  // A call that stops says why, also when the step it stopped after went well.
  const std::vector<std::string> causes = sms_.Causes().Noted();
  EXPECT_EQ(std::count(causes.begin(), causes.end(), "the call was stopped by a close request"),
            c.state == sError ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Send, CloseAtServerAnswer, testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
