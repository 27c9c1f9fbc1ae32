#include "sms/nvlsms.h"

void TNvlSms::Send() {
  if (text_.empty() || send_to_.empty()) {
    if (text_.empty()) Notify(sError, "ERREUR: Vous n'avez pas indiqu\xE9 de message");
    if (send_to_.empty()) Notify(sError, "ERREUR: Vous n'avez pas indiqu\xE9 de destinataire");
    state_ = sError;
    return;
  }
  state_ = sError;
}
