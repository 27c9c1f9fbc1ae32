/*
 * Tells whether the folder spool can be read or written now, as a reason text or "" when nothing
 * stands in the way. The read checks go from group membership to the root folder, then to
 * outgoing/ for a caller that must see queued messages.
 */
#include "queue/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/diagnostics.h"
#include "queue/access.h"

namespace queue {

std::string TFolderStore::Unreadable() {
  if (std::string refusal = MembershipRefusal(spool_); !refusal.empty()) return refusal;
  struct stat root{};
  // The system's reason read first: translating the text may change errno.
  if (::stat(spool_.Root.c_str(), &root) != 0) {
    const std::string reason = SystemText(errno);
    return Formatted(Translated("no spool at %s: %s"), {spool_.Root, reason});
  }
  // stat needs no right on the folder itself, so that is asked here: R_OK to list it, X_OK to
  // reach its entries.
  if (::access(spool_.Root.c_str(), R_OK | X_OK) != 0) {
    const std::string reason = SystemText(errno);
    return Formatted(Translated("cannot read the spool %s: %s"), {spool_.Root, reason});
  }
  return "";
}

std::string TFolderStore::QueueUnreadable() {
  if (std::string reason = Unreadable(); !reason.empty()) return reason;
  if (::access(spool_.Outgoing().c_str(), R_OK | X_OK) != 0) {
    const std::string reason = SystemText(errno);
    return Formatted(Translated("cannot read %s: %s"), {spool_.Outgoing(), reason});
  }
  return "";
}

std::string TFolderStore::Unwritable() {
  if (::access(spool_.Outgoing().c_str(), W_OK) != 0) return spool_.Outgoing() + " cannot be written";
  return "";
}

}  // namespace queue
