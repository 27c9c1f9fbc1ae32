// One call to the SMS server: open the port, prepare the modem, dial, answer
// the server's prompts, hold the line, release it.
#include "comport/zcomport.h"
#include "platform/application.h"
#include "platform/ticks.h"
#include "sms/accessnumbers.h"
#include "sms/encoding.h"
#include "sms/nvlsms.h"
#include "sms/tokens.h"

namespace {

const char kPremiumAccessNumber[] = OSTREL_PREMIUM_ACCESS_NUMBER;
const char kStandardAccessNumber[] = OSTREL_STANDARD_ACCESS_NUMBER;
const char kEnvoiKey[] = "\x13\x41";
const uint32_t kLineHeldAfterSynchronisation = 15000;

// The failure notification of each dial result code.
std::string DialFailure(int32_t code) {
  switch (code) {
    case 2: return "ERREUR: Num\xE9ro de t\xE9l\xE9phone occup\xE9";
    case 3: return "ERREUR: Pas de tonalit\xE9";
    case 4: return "ERREUR: Pas de porteuse";
    case 5: return "ERREUR: Probl\xE8me inconnu";
    case 6: return "ERREUR: R\xE9ponse vocale";
    default: return "ERREUR: Connexion impossible";
  }
}

bool BeginsWithAt(const std::string& command) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return command.size() >= 2 && upper(command[0]) == 'A' && upper(command[1]) == 'T';
}

// Frees the call's port on every way out of `Send`.
struct TCallPortRelease {
  ~TCallPortRelease() {
    delete CallPort;
    CallPort = nullptr;
  }
};

}  // namespace

void TNvlSms::Send() {
  if (text_.empty() || send_to_.empty()) {
    if (text_.empty()) Notify(sError, "ERREUR: Vous n'avez pas indiqu\xE9 de message");
    if (send_to_.empty()) Notify(sError, "ERREUR: Vous n'avez pas indiqu\xE9 de destinataire");
    state_ = sError;
    return;
  }
  SetPosition(0);
  SetMin(0);
  SetMax(11);
  const std::string encoded = EncodeText(text_);
  state_ = sSending;
  CallPort = new TzComPort(this);
  TCallPortRelease release;
  try {
    SetUpCallPort();
    RunCall(encoded);
  } catch (...) {
    // Anything raised outside a step's own work: settings of the port, a
    // notification handler, the token store.
    Notify(sError, "ERREUR: Une erreur est apparue pendant l'envoi du message");
    state_ = sError;
    ClosePort();
    SetPosition(0);
  }
}

void TNvlSms::SetUpCallPort() {
  ReceivedText.clear();
  CallPort->SetDeviceName(port_);
  CallPort->BufferSizes()->SetInput(8192);
  CallPort->FlowControl()->SetDTR(dcEnable);
  CallPort->FlowControl()->SetRTS(rcHandshake);
  CallPort->FlowControl()->SetXOnXOff(xcDisable);
  CallPort->SetName("Port");
  CallPort->SetBaudRate(baud_);
  CallPort->SetDataBits(db7);
  CallPort->SetParity(paEven);
  CallPort->Timeouts()->SetReadInterval(-1);
  CallPort->SetSynchronizeEvents(true);
  CallPort->SetOnRxChar(TNotifyEvent(this, &TNvlSms::PortRxChar));
}

bool TNvlSms::RunStep(int position, const std::string& progress,
                      const std::function<bool()>& work, const std::string& failure) {
  SetPosition(position);
  Notify(sSending, progress);
  bool succeeded = false;
  try {
    succeeded = work();
  } catch (...) {
    // A step whose own work raises has failed; the sequence stops below.
    succeeded = false;
  }
  if (succeeded && !Application->Terminated()) return true;
  if (!succeeded) Notify(sError, failure);
  state_ = sError;
  if (position == 1) {
    CallPort->SetOnRxChar(TNotifyEvent());
  } else {
    ClosePort();
  }
  return false;
}

bool TNvlSms::Exchange(int position, const std::string& progress, const std::string& command,
                       const std::string& expected, int32_t time_out, const std::string& failure) {
  return RunStep(position, progress, [&] { return SendAndWait(command, expected, time_out); },
                 failure);
}

void TNvlSms::Succeed(const std::string& success, int32_t pause) {
  Notify(sSending, success);
  Pause(pause);
}

void TNvlSms::RunCall(const std::string& encoded) {
  Notify(sSending, "Connexion chez NORVALE");
  auto open = [] {
    CallPort->SetActive(true);
    return true;
  };
  if (!RunStep(1, "Ouverture du port ...", open,
               "ERREUR: Impossible d'ouvrir le port de communication")) {
    return;
  }
  Succeed("Le port de communication est ouvert", 1000);

  if (!Exchange(2, "R\xE9initialisation du modem...", "ATZ\r", "OK", 4,
                "ERREUR: Impossible de r\xE9initialiser le modem")) {
    return;
  }
  Succeed("Le modem est r\xE9initialis\xE9", 500);

  if (!Exchange(3, "Initialisation du modem...", "ATE0Q0X4&C1&D2\r", "OK", 4,
                "ERREUR: Impossible d'initialiser le modem")) {
    return;
  }
  Succeed("Le modem est initialis\xE9", 500);

  if (!init_string_.empty()) {
    auto configure = [&] {
      if (!BeginsWithAt(init_string_)) init_string_ = "AT" + init_string_;
      return SendAndWait(init_string_ + "\r", "OK", 4);
    };
    if (!RunStep(4, "Configuration du modem...", configure,
                 "ERREUR: Impossible de configurer le modem")) {
      return;
    }
    Succeed("Le modem est configur\xE9", 500);
  }

  SetPosition(5);
  const std::string identifier = IdentifierFromTokens();
  const bool premium = identifier == kIdentifierWithoutToken;
  std::string dial_failure = DialFailure(0);
  auto dial = [&] {
    const std::string command =
        "ATDT" + prefix_string_ + (premium ? kPremiumAccessNumber : kStandardAccessNumber) + "\r";
    const int32_t code = SendAndWaitAny(command, "CONNECT", "BUSY", "NO DIAL", "NO CARRIER",
                                        "ERROR", "VOICE", 60);
    dial_failure = DialFailure(code);
    return code == 1;
  };
  if (!RunStep(5,
               premium ? "Appel en cours num\xE9ro surtax\xE9..."
                       : "Appel en cours num\xE9ro non surtax\xE9...",
               dial, dial_failure)) {
    return;
  }
  Succeed("Connect\xE9 chez NORVALE", 500);

  if (!Exchange(6, "Synchronisation avec le serveur...", "", "Id?", 20,
                "ERREUR: Synchronisation impossible")) {
    return;
  }
  Succeed("Synchronis\xE9 avec le serveur", 500);
  const uint32_t synchronised = GetTickCount();

  if (!Exchange(7, "Passage en mode SMS...", identifier + kEnvoiKey, "numero?", 20,
                "ERREUR: Impossible de passer en mode SMS")) {
    return;
  }
  Succeed("Mode SMS", 500);
  const TTextParts parts = SplitText(encoded);

  if (!Exchange(8, "Envoi du num\xE9ro...", send_to_ + kEnvoiKey, "message?", 10,
                "ERREUR: Impossible d'envoyer le num\xE9ro")) {
    return;
  }
  Succeed("Num\xE9ro envoy\xE9", 500);

  if (!Exchange(9, "Envoi du d\xE9" "but du message...", parts.first + kEnvoiKey, "suite?", 20,
                "ERREUR: Impossible d'envoyer le d\xE9" "but du message")) {
    return;
  }
  Notify(sSending, "D\xE9" "but du message envoy\xE9");
  AppendToken(ReceivedText);
  Pause(500);

  if (!Exchange(10, "Envoi de la fin du message...", parts.second + kEnvoiKey, "numero?", 20,
                "ERREUR: Impossible d'envoyer la fin du message")) {
    return;
  }
  if (!premium) ConsumeFirstToken();
  Succeed("Fin du message envoy\xE9", 500);

  SetPosition(11);
  HoldLine(synchronised);
  Notify(sSending, "Message pour " + send_to_ + " transmis au serveur");
  state_ = sSent;
  ClosePort();
  SetPosition(0);
}

void TNvlSms::HoldLine(uint32_t synchronised) {
  for (;;) {
    const bool handled = Application->ProcessMessages();
    const uint32_t now = GetTickCount();
    if (now < synchronised) synchronised = now;  // the counter wrapped
    const uint32_t held = now - synchronised;
    if (Application->Terminated() || held > kLineHeldAfterSynchronisation) return;
    if (!handled) Application->IdleWait(kLineHeldAfterSynchronisation - held + 1);
  }
}
