#include "platform/system/recipient.h"

#include "platform/system/text.h"

bool RecipientAccepted(const std::string& recipient) {
  // Written into a result line, a line break would forge lines of its own;
  // sent to the server, a control character could end a field early.
  if (HoldsControlCharacter(recipient)) return false;
  const bool mobile = recipient.size() == 10 &&
                      (recipient.compare(0, 2, "06") == 0 || recipient.compare(0, 2, "07") == 0);
  return mobile || recipient.compare(0, 2, "00") == 0;
}
