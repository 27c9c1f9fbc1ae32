#pragma once
// Who may use the spool, said before the system's bare "Permission denied":
// the spool's folders belong to its group (ostrel), and only its members
// may queue or read.

#include <string>

#include "queue/spool.h"

namespace queue {

/// Why the caller may not use `spool`, with the way to be let in (join the
/// spool's group, then log in again), translated; "" when the caller is root,
/// owns the spool or is in its group, or when there is no spool yet.
std::string MembershipRefusal(const TSpool& spool);

/// The way in when the caller may not write in `folder` after all (a folder's
/// modes changed): join the folder's group.
std::string GroupHint(const std::string& folder);

/// Why the caller may not retry the failed messages of `spool`, naming who
/// may; "" when the caller may write in failed/.
std::string RetryRefusal(const TSpool& spool);

}  // namespace queue
