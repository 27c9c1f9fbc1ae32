#pragma once
// The queue's tables in PostgreSQL, versioned: `ostrel-queue init` makes them
// or brings them up to this version in one transaction, and does nothing to
// a database already at it.

#include <string>

#include "queue/pg/connection.h"

namespace queue::pg {

/// The version of the tables this program reads and writes.
inline constexpr int kSchemaVersion = 1;

struct TInitialized {
  int From = 0;  // the version found: 0 for none
  int To = 0;    // the version now
  std::string Error;
};

/// Makes or upgrades the tables, serialised with any other init at once.
TInitialized InitSchema(TConnection& connection);

/// The version the database holds: 0 for none, -1 when it cannot be read.
int SchemaVersion(TConnection& connection);

/// Why the store on `connection` cannot be used by this program ("" when it can).
std::string SchemaRefusal(TConnection& connection);

}  // namespace queue::pg
