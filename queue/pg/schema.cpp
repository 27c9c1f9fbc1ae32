/*
 * Brings a database's tables from the version found in ostrel_schema to the newest one by running
 * the SQL steps it lacks, in order, in one transaction. SchemaVersion is the shared reading:
 * InitSchema bases its work on it once it holds the init lock, and SchemaRefusal turns it into the
 * reason that TPgStore::Connect hands back. The version row is written after the last step, so a
 * failure on the way leaves both the tables and the number as they were.
 */
#include "queue/pg/schema.h"

#include <iterator>

namespace queue::pg {

namespace {

// Each step brings the tables from the version before it to its own; a
// database at version N gets the steps after N, in order. Steps are never
// changed once shipped: an upgrade is a new step.
const char* const kSteps[] = {
    // 1: the messages, their history, the claim numbers, the workers' states,
    // the wake-up of idle workers.
    R"sql(
CREATE SEQUENCE ostrel_claim_numbers;
CREATE TABLE ostrel_messages (
  id             text PRIMARY KEY,
  recipient      text NOT NULL,
  message        text NOT NULL,
  priority       smallint NOT NULL DEFAULT 1,
  state          text NOT NULL DEFAULT 'queued'
                 CHECK (state IN ('queued', 'sending', 'sent', 'failed', 'unknown', 'expired')),
  queued_at      timestamptz NOT NULL DEFAULT now(),
  not_before     timestamptz,
  expires_at     timestamptz,
  attempts       integer NOT NULL DEFAULT 0,
  claim_number   bigint NOT NULL DEFAULT 0,
  claimed_host   text,
  claimed_device text,
  claimed_pid    integer,
  claimed_at     timestamptz,
  lease_until    timestamptz,
  call_begun     boolean NOT NULL DEFAULT false,
  filed_at       timestamptz,
  result         text,
  cause          text,
  warnings       text NOT NULL DEFAULT ''
);
CREATE INDEX ostrel_messages_queued ON ostrel_messages (priority DESC, queued_at, id) WHERE state = 'queued';
CREATE INDEX ostrel_messages_leases ON ostrel_messages (lease_until) WHERE state = 'sending';
CREATE TABLE ostrel_history (
  serial       bigserial PRIMARY KEY,
  message_id   text NOT NULL REFERENCES ostrel_messages (id),
  at           timestamptz NOT NULL DEFAULT now(),
  claim_number bigint,
  host         text,
  event        text NOT NULL
);
CREATE INDEX ostrel_history_message ON ostrel_history (message_id, serial);
CREATE TABLE ostrel_workers (
  host       text NOT NULL,
  device     text NOT NULL,
  state      text NOT NULL,
  since      text NOT NULL DEFAULT '',
  message_id text NOT NULL DEFAULT '',
  last_error text NOT NULL DEFAULT '',
  pid        integer NOT NULL DEFAULT 0,
  started    text NOT NULL DEFAULT '',
  sent       integer NOT NULL DEFAULT 0,
  failed     integer NOT NULL DEFAULT 0,
  unknown    integer NOT NULL DEFAULT 0,
  expired    integer NOT NULL DEFAULT 0,
  retried    integer NOT NULL DEFAULT 0,
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (host, device)
);
CREATE FUNCTION ostrel_wake_workers() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_notify('ostrel_queue', NEW.id);
  RETURN NULL;
END $$;
CREATE TRIGGER ostrel_messages_queued AFTER INSERT OR UPDATE OF state ON ostrel_messages
  FOR EACH ROW WHEN (NEW.state = 'queued') EXECUTE FUNCTION ostrel_wake_workers();
)sql",
};

// The version is the count of steps: the step at index N takes the tables from version N to N + 1.
constexpr int kKnown = static_cast<int>(std::size(kSteps));
// A step added without raising kSchemaVersion in the header, or the reverse, stops the build here.
static_assert(kKnown == kSchemaVersion);

// Any two inits at once take turns on this lock (an arbitrary fixed key).
constexpr const char* kInitLock = "SELECT pg_advisory_xact_lock(7301288841)";

// From and To are equal because a failed init is rolled back and leaves the version where it was.
TInitialized Failed(int from, const std::string& what, const TResult& result) {
  return {from, from, what + ": " + result.Error()};
}

}  // namespace

// InitSchema calls this inside its transaction, where a failed statement would spoil all later
// ones. to_regclass yields NULL for a missing table instead of an error, so a new database reads
// as 0 and the transaction stays usable.
int SchemaVersion(TConnection& connection) {
  TResult exists = connection.Exec("SELECT to_regclass('ostrel_schema') IS NOT NULL");
  if (!exists.Ok()) return -1;
  if (exists.Text(0, 0) != "t") return 0;
  // The table must hold exactly one row; none or several give no version to trust and count as
  // unreadable.
  TResult version = connection.Exec("SELECT version FROM ostrel_schema");
  if (!version.Ok() || version.Rows() != 1) return -1;
  return std::stoi(version.Text(0, 0));
}

TInitialized InitSchema(TConnection& connection) {
  if (TResult begun = connection.Exec("BEGIN"); !begun.Ok()) return Failed(0, "cannot begin", begun);
  // The failure passed in is built before the ROLLBACK runs, so its text is that of the statement
  // that failed.
  auto abandon = [&](TInitialized failed) {
    connection.Exec("ROLLBACK");  // the failure already says why; nothing was changed
    return failed;
  };
  // The lock comes before the version is read: a second init waits here until the first commits or
  // rolls back, which frees the lock, and then reads the version the first one left.
  if (TResult locked = connection.Exec(kInitLock); !locked.Ok()) return abandon(Failed(0, "cannot lock", locked));
  const int from = SchemaVersion(connection);
  if (from < 0) return abandon({0, 0, "cannot read the version of the tables: " + connection.Error()});
  if (from > kKnown) {
    return abandon({from, from, "the tables are at version " + std::to_string(from) +
                                    ", newer than this program knows (" + std::to_string(kKnown) + ")"});
  }
  // The row starts at 0 so that the UPDATE at the end has a row to change and a new database takes
  // the same path as an upgrade.
  if (from == 0) {
    TResult made = connection.Exec("CREATE TABLE ostrel_schema (version integer NOT NULL); "
                                   "INSERT INTO ostrel_schema VALUES (0)");
    if (!made.Ok()) return abandon(Failed(0, "cannot make the version table", made));
  }
  // From version 0 with one step known, this runs kSteps[0] and ends at version 1; from version 1
  // it runs nothing.
  for (int step = from; step < kKnown; ++step) {
    TResult done = connection.Exec(kSteps[step]);
    if (!done.Ok()) return abandon(Failed(from, "cannot upgrade to version " + std::to_string(step + 1), done));
  }
  TResult noted = connection.Exec("UPDATE ostrel_schema SET version = $1", {std::to_string(kKnown)});
  if (!noted.Ok()) return abandon(Failed(from, "cannot note the version", noted));
  if (TResult committed = connection.Exec("COMMIT"); !committed.Ok()) return Failed(from, "cannot commit", committed);
  return {from, kKnown, ""};
}

// The version must match exactly, as the store's statements name the columns of one version;
// InitSchema, by contrast, accepts an older one and upgrades it.
std::string SchemaRefusal(TConnection& connection) {
  const int version = SchemaVersion(connection);
  if (version < 0) return "cannot read the version of the queue's tables: " + connection.Error();
  if (version == 0) return "the database has no queue tables yet (ostrel-queue init --store URL makes them)";
  if (version < kSchemaVersion) return "the queue's tables are at an older version (ostrel-queue init upgrades them)";
  if (version > kSchemaVersion) return "the queue's tables are at a newer version than this program knows";
  return "";
}

}  // namespace queue::pg
