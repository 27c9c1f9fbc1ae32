#pragma once
// ostrel-queue migrate: the messages of a folder spool moved into a database.

#include <string>

namespace queue::pg {

/// Moves each queued message of the spool at `folder` into the store at
/// `url`, once (taken out of outgoing/ first, so no worker of the folder
/// sends it too; a message already in the store is not added again); with
/// `filed`, copies the sent and failed ones as well. Says what it moved.
/// 0 done, 1 something could not be moved.
int Migrate(const std::string& folder, const std::string& url, bool filed);

}  // namespace queue::pg
