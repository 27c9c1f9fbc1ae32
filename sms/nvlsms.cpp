#include "sms/nvlsms.h"

#include "platform/system/text.h"

namespace {

const char kAbout[] = "TNvlSms 1.4 - composant d'envoi de SMS NORVALE";

bool AllDigits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The recipient as the component keeps it: a "+" form unchanged, or ten
// digits beginning 06 or 07 (eight digits get "06" in front); empty otherwise.
std::string NormaliseRecipient(const std::string& value) {
  if (!value.empty() && value[0] == '+') {
    // A control character would reach the server dialogue as a field
    // separator or key code, so such a recipient is refused.
    return HoldsControlCharacter(value) ? "" : value;
  }
  std::string copy = value.size() == 8 ? "06" + value : value;
  if (copy.size() != 10 || !AllDigits(copy)) return "";
  if (copy.compare(0, 2, "06") != 0 && copy.compare(0, 2, "07") != 0) return "";
  return copy;
}

}  // namespace

TzComPort* CallPort = nullptr;
std::string ReceivedText;

TNvlSms::TNvlSms(TComponent* owner) : TProgressBar(owner), about_(kAbout), port_("COM1") {
  SetMin(0);
  SetMax(11);
  SetPosition(0);
  SetSmooth(true);
}

void TNvlSms::SetAbout(const std::string&) { about_ = kAbout; }

void TNvlSms::SetComLibVersion(const std::string&) {}

void TNvlSms::SetText(const std::string& text) {
  state_ = sNotSent;
  text_ = text;
}

void TNvlSms::SetSendTo(const std::string& recipient) {
  send_to_.clear();
  state_ = sNotSent;
  send_to_ = NormaliseRecipient(recipient);
  refused_send_to_ = send_to_.empty() ? recipient : "";
}

void TNvlSms::Notify(TState the_state, const std::string& notification_message) {
  on_notification_(this, the_state, notification_message);
}
