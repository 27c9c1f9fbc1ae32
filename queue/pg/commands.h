#pragma once
// The commands of ostrel-queue over a PostgreSQL store.

#include <string>
#include <vector>

#include "queue/commands.h"
#include "queue/pg/worker.h"

namespace queue::pg {

/// True when `store` names a database (a libpq URI) rather than a folder.
bool IsDatabaseUrl(const std::string& store);

/// True when `url` is a libpq address that holds a password.
bool HoldsPassword(const std::string& url);

/// Why `url` may not be used as given: a password in it is readable by every
/// user of the host (a command line, a file others may read); "" otherwise.
std::string PasswordRefusal(const std::string& url);

/// init: makes or upgrades the tables; says what it did. 0 done, 1 failed.
int InitStore(const std::string& url);

/// add over the store, as AddMessage.
int AddToStore(const std::string& url, const TAddOptions& options, const std::string& recipient,
               const std::vector<std::string>& words);

/// Where a host keeps its claim folders and the outcomes not yet filed.
inline constexpr const char* kDefaultStateFolder = "/var/lib/ostrel";

}  // namespace queue::pg
