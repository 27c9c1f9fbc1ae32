#include "sms/nvlsms.h"

#include <gtest/gtest.h>

#include <vector>

#include "comport/zcomport.h"
#include "support/driver_record.h"

namespace {

struct Recorder {
  std::vector<std::pair<TState, std::string>> notes;
  void OnNotification(TObject*, TState state, std::string message) {
    notes.emplace_back(state, message);
  }
};

TEST(NvlSms, NewInstance) {
  TNvlSms sms(nullptr);
  EXPECT_EQ(sms.Port(), "COM1");
  EXPECT_EQ(sms.Baud(), br1200);
  EXPECT_EQ(sms.State(), sNotSent);
  EXPECT_EQ(sms.Min(), 0);
  EXPECT_EQ(sms.Max(), 11);
  EXPECT_EQ(sms.Position(), 0);
  EXPECT_TRUE(sms.Smooth());
  EXPECT_TRUE(sms.PrefixString().empty() && sms.InitString().empty());
  EXPECT_TRUE(sms.Text().empty() && sms.SendTo().empty());
  EXPECT_NE(sms.About().find("1.4"), std::string::npos);
}

TEST(NvlSms, RecipientNormalisation) {
  const struct {
    std::string written, kept;
  } cases[] = {
      {"", ""},
      {"12345678", "0612345678"},
      {"1234567a", ""},
      {"0712345678", "0712345678"},
      {"0612345678", "0612345678"},
      {"0812345678", ""},
      {"061234567x", ""},
      {"061234567", ""},
      {"06123456789", ""},
      {"06 2345678", ""},
      {"+", "+"},
      {"+abc def", "+abc def"},
      {"+33612345678901234567890", "+33612345678901234567890"},
      {"+336\x13" "A", ""},  // a field separator in the "+" form
      {"+33\t6", ""},
      {"+33\x7F", ""},
      {"+33\xE9", "+33\xE9"},
  };
  for (const auto& c : cases) {
    TNvlSms sms(nullptr);
    sms.SetSendTo(c.written);
    EXPECT_EQ(sms.SendTo(), c.kept) << c.written;
    EXPECT_EQ(sms.State(), sNotSent);
  }
}

TEST(NvlSms, FixedAndReadOnlyTexts) {
  TNvlSms sms(nullptr);
  const std::string about = sms.About();
  sms.SetAbout("other");
  EXPECT_EQ(sms.About(), about);
}

TEST(NvlSms, PreconditionsOfSend) {
  const struct {
    std::string text, recipient;
    std::vector<std::string> notes;
  } cases[] = {
      {"", "", {"ERREUR: Vous n'avez pas indiqu\xE9 de message",
                "ERREUR: Vous n'avez pas indiqu\xE9 de destinataire"}},
      {"Bonjour", "", {"ERREUR: Vous n'avez pas indiqu\xE9 de destinataire"}},
      {"", "0612345678", {"ERREUR: Vous n'avez pas indiqu\xE9 de message"}},
  };
  for (const auto& c : cases) {
    TNvlSms sms(nullptr);
    Recorder recorder;
    sms.SetOnNotification(TNotificationEvent(&recorder, &Recorder::OnNotification));
    sms.SetText(c.text);
    sms.SetSendTo(c.recipient);
    sms.Send();
    EXPECT_EQ(sms.State(), sError);
    EXPECT_EQ(sms.Position(), 0);
    ASSERT_EQ(recorder.notes.size(), c.notes.size());
    for (size_t i = 0; i < c.notes.size(); ++i) {
      EXPECT_EQ(recorder.notes[i], std::make_pair(sError, c.notes[i]));
    }
    // Writing either value again, even unchanged, returns the state to "not sent".
    sms.SetText(c.text);
    EXPECT_EQ(sms.State(), sNotSent);
    sms.Send();
    sms.SetSendTo(c.recipient);
    EXPECT_EQ(sms.State(), sNotSent);
  }
}

TEST(NvlSms, SendWithoutHandlerRunsAlike) {
  TNvlSms sms(nullptr);
  sms.Send();
  EXPECT_EQ(sms.State(), sError);
}

// The line that a call sets up, as the port hands it to the driver.
TEST(NvlSms, CallLineSettings) {
  TzComPort port(nullptr);
  SetCallLineSettings(port, br1200);
  const DCB dcb = LineStateFromSettings(port.LineSettings(), support::DriverRecord());
  EXPECT_EQ(dcb.BaudRate, 1200u);
  EXPECT_EQ(dcb.ByteSize, 7);
  EXPECT_EQ(dcb.Parity, EVENPARITY);
  EXPECT_EQ(dcb.StopBits, support::DriverRecord().StopBits);
  EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_ENABLE);
  EXPECT_EQ(dcb.fRtsControl, RTS_CONTROL_HANDSHAKE);
  EXPECT_EQ(dcb.fOutX, 0u);
  EXPECT_EQ(dcb.fInX, 0u);
  EXPECT_EQ(dcb.XonChar, 17);
  EXPECT_EQ(dcb.XoffChar, 19);
  EXPECT_EQ(dcb.XonLim, 0);
  EXPECT_EQ(dcb.XoffLim, 0);
  EXPECT_EQ(dcb.fParity | dcb.fOutxCtsFlow | dcb.fOutxDsrFlow | dcb.fDsrSensitivity |
                dcb.fTXContinueOnXoff | dcb.fErrorChar | dcb.fNull | dcb.fAbortOnError,
            0u);
  EXPECT_EQ(port.BufferSizes()->Input(), 8192);
  EXPECT_EQ(port.BufferSizes()->Output(), 2048);
  const COMMTIMEOUTS timeouts = TimeoutsFromSettings(*port.Timeouts(), COMMTIMEOUTS{1, 2, 3, 4, 5});
  EXPECT_EQ(timeouts.ReadIntervalTimeout, 0xFFFFFFFFu);
  EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 0u);
  EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 0u);
}

}  // namespace
