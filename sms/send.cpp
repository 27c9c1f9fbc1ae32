// One call to the SMS server: open the port, prepare the modem, dial, answer
// the server's prompts, hold the line, release it.
#include "comport/zcomport.h"
#include "platform/classlib/application.h"
#include "platform/classlib/sysutils.h"
#include "platform/registry/registry_error.h"
#include "platform/system/diagnostics.h"
#include "platform/system/ticks.h"
#include "sms/accessnumbers.h"
#include "sms/causes.h"
#include "sms/encoding.h"
#include "sms/nvlsms.h"
#include "sms/tokens.h"

namespace {

// The server has taken the message, so nothing can make the call a failure
// any more: a token store that cannot be updated now (its cause is noted)
// keeps the token, and reporting a failure would only have the message sent
// twice.
void UseUpTokenOfDeliveredMessage(TCauseLog& causes) {
  try {
    ConsumeFirstToken();
  } catch (const ETokenStoreError& error) {
    causes.Note(error.Cause());  // the call goes on as the success it is
  }
}

// The moment the server has taken the message, its token is spent: that is
// kept on disk before a pause or a wait for the store's lock gives anything
// the chance to stop the call. When it cannot be kept (its cause is noted),
// the token is still used up as usual after the step.
void NoteTokenOfDeliveredMessageSpent(TCauseLog& causes) {
  try {
    NoteTokenSpent();
  } catch (const ETokenStoreError& error) {
    causes.Note(error.Cause());  // the step goes on to its end
  }
}

const char kPremiumAccessNumber[] = OSTREL_PREMIUM_ACCESS_NUMBER;
const char kStandardAccessNumber[] = OSTREL_STANDARD_ACCESS_NUMBER;
const char kEnvoiKey[] = "\x13\x41";
const uint32_t kLineHeldAfterSynchronisation = 15000;
// The step that waits, after CONNECT, for the server's first prompt.
constexpr int kSynchronisationStep = 6;
const char kSynchronisationPrompt[] = "Id?";
constexpr int32_t kSynchronisationTimeOut = 20;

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
  return UpperCase(std::string_view(command).substr(0, 2)) == "AT";
}

// Frees the call's port on every way out of `Send`.
struct TCallPortRelease {
  ~TCallPortRelease() {
    delete CallPort;
    CallPort = nullptr;
  }
};

// Gives back a token the call chose and did not use up, on every way out of
// `Send`, so that the next call can choose it.
struct TReservedTokenRelease {
  ~TReservedTokenRelease() { ReleaseReservedToken(); }
};

}  // namespace

void TNvlSms::Send() {
  causes_.Clear();
  step_ = csCheck;
  first_part_begun_ = false;
  if (text_.empty() || send_to_.empty()) {
    NoteMissingTextOrRecipient();
    if (text_.empty()) Notify(sError, "ERREUR: Vous n'avez pas indiqu\xE9 de message");
    if (send_to_.empty()) Notify(sError, "ERREUR: Vous n'avez pas indiqu\xE9 de destinataire");
    state_ = sError;
    return;
  }
  step_ = csPrepare;
  SetPosition(0);
  SetMin(0);
  SetMax(11);
  const std::string encoded = EncodeText(text_);
  state_ = sSending;
  CallPort = new TzComPort(this);
  TCallPortRelease release;
  TReservedTokenRelease token_release;
  try {
    SetUpCallPort();
    RunCall(encoded);
  } catch (...) {
    // Anything raised outside a step's own work: settings of the port, a
    // notification handler, the token store (whose exception carries its cause).
    causes_.Note(HandledExceptionCause());
    Notify(sError, "ERREUR: Une erreur est apparue pendant l'envoi du message");
    state_ = sError;
    ClosePort();
    SetPosition(0);
  }
}

void SetCallLineSettings(TzCustomComPort& port, TBaudRate baud) {
  port.BufferSizes()->SetInput(8192);
  port.FlowControl()->SetDTR(dcEnable);
  port.FlowControl()->SetRTS(rcHandshake);
  port.FlowControl()->SetXOnXOff(xcDisable);
  port.SetBaudRate(baud);
  port.SetDataBits(db7);
  port.SetParity(paEven);
  port.Timeouts()->SetReadInterval(-1);
}

void TNvlSms::SetUpCallPort() {
  ReceivedText.clear();
  CallPort->SetDeviceName(port_);
  CallPort->SetName("Port");
  SetCallLineSettings(*CallPort, baud_);
  CallPort->SetSynchronizeEvents(true);
  CallPort->SetOnRxChar(TNotifyEvent(this, &TNvlSms::PortRxChar));
}

void TNvlSms::EnterStep(int position) {
  step_ = static_cast<TCallStep>(csPort + position - 1);
  SetPosition(position);
}

bool TNvlSms::DoStep(int position, const std::string& progress,
                     const std::function<bool()>& work) {
  EnterStep(position);
  Notify(sSending, progress);
  step_raised_ = false;
  try {
    return work();
  } catch (...) {
    // A step whose own work raises has failed; the caller stops the sequence.
    // The exception carries its cause (the port's open tells why it failed).
    causes_.Note(HandledExceptionCause());
    step_raised_ = true;
    return false;
  }
}

// A step that failed without raising: what came back, or the close request.
// The synchronisation writes no command, so what came back then is still the
// dial's answer: its cause is the prompt that never came.
void TNvlSms::NoteStepCause(int position) {
  if (step_raised_) return;
  if (Application->Terminated()) {
    NoteCloseRequest();
  } else if (position == kSynchronisationStep) {
    causes_.Note(MissingPromptCause(kSynchronisationPrompt, kSynchronisationTimeOut, ReceivedText));
  } else if (position > 1) {
    causes_.Note(AnswerCause(position <= 5 ? TAnswerer::aModem : TAnswerer::aServer, ReceivedText));
  }
}

// In the order of the notifications: the message first.
void TNvlSms::NoteMissingTextOrRecipient() {
  if (text_.empty()) causes_.Note(TranslatedInBoth("the message is empty: blanks alone make no message"));
  if (!send_to_.empty()) return;
  if (refused_send_to_.empty()) {
    causes_.Note(TranslatedInBoth("no recipient was given"));
    return;
  }
  causes_.Note(InBothLanguages([this] {
    return Formatted(Translated("the recipient \"%s\" is refused: it must be ten digits beginning 06 "
                                "or 07 (eight digits get 06 in front), or a number beginning + "
                                "without control characters"),
                     {Cp1252ForDiagnostic(refused_send_to_)});
  }));
}

void TNvlSms::NoteCloseRequest() {
  causes_.Note(TranslatedInBoth("the call was stopped by a close request"));
}

void TNvlSms::StopCall(int position, bool succeeded, const std::string& failure) {
  if (succeeded) {
    // The step went well, but a close request came with it: nothing is
    // notified, and the cause alone says why the call stopped.
    NoteCloseRequest();
  } else {
    NoteStepCause(position);
    Notify(sError, failure);
  }
  state_ = sError;
  if (position == 1) {
    CallPort->SetOnRxChar(TNotifyEvent());
  } else {
    ClosePort();
  }
}

bool TNvlSms::RunStep(int position, const std::string& progress,
                      const std::function<bool()>& work, const std::string& failure) {
  const bool succeeded = DoStep(position, progress, work);
  if (succeeded && !Application->Terminated()) return true;
  StopCall(position, succeeded, failure);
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

  EnterStep(5);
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

  if (!Exchange(kSynchronisationStep, "Synchronisation avec le serveur...", "",
                kSynchronisationPrompt, kSynchronisationTimeOut,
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

  const std::string first_part_failure = "ERREUR: Impossible d'envoyer le d\xE9" "but du message";
  const bool first_part_taken = DoStep(9, "Envoi du d\xE9" "but du message...", [&] {
    // From the first byte of the message on, the server may have it: a call
    // that fails now may have delivered it, and is never "not sent".
    first_part_begun_ = true;
    return SendAndWait(parts.first + kEnvoiKey, "suite?", 20);
  });
  if (!first_part_taken || Application->Terminated()) {
    // The call stops, but once the server has answered the first part, a
    // token it handed out in that answer is already the user's.
    if (Received("suite?")) AppendToken(ReceivedText);
    StopCall(9, first_part_taken, first_part_failure);
    return;
  }
  Notify(sSending, "D\xE9" "but du message envoy\xE9");
  AppendToken(ReceivedText);
  Pause(500);

  // The server's next "numero?" says that it has taken the message: from
  // then on the call is a success, even when a close request came with the
  // prompt or during the pause after it (the final wait then ends at once).
  const bool delivered = DoStep(10, "Envoi de la fin du message...", [&] {
    WriteAndAwait(parts.second + kEnvoiKey, "numero?", 20);
    if (!premium && Received("numero?")) NoteTokenOfDeliveredMessageSpent(causes_);
    Pause(100);
    return Received("numero?");
  });
  if (!delivered) {
    StopCall(10, false, "ERREUR: Impossible d'envoyer la fin du message");
    return;
  }
  if (!premium) UseUpTokenOfDeliveredMessage(causes_);
  Succeed("Fin du message envoy\xE9", 500);

  EnterStep(11);
  PauseFrom(synchronised, kLineHeldAfterSynchronisation);
  Notify(sSending, "Message pour " + send_to_ + " transmis au serveur");
  state_ = sSent;
  step_ = csDone;
  ClosePort();
  SetPosition(0);
}
