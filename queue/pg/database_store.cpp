/*
 * Presents the rows of the database as the messages and worker states that the folder spool would
 * show. Reads go through Unreadable(), which connects on first use, then run a query on the one
 * connection held by store_. Select() serves both the full listing and the search by id, and
 * Listed() rebuilds the filing headers from the columns. Submit() uses the same connection check
 * before it queues a message.
 */
#include "queue/pg/database_store.h"

#include <algorithm>
#include <iterator>

#include "queue/pg/commands.h"
#include "queue/spool.h"

namespace queue::pg {

namespace {

// The columns every listing reads, times as seconds since the epoch.
constexpr const char* kColumns =
    "SELECT id, state, message, extract(epoch FROM queued_at)::bigint, extract(epoch FROM not_before)::bigint, "
    "extract(epoch FROM coalesce(filed_at, claimed_at))::bigint, claimed_host, claimed_device, attempts, "
    "coalesce(result, ''), coalesce(cause, ''), warnings FROM ostrel_messages";

// Takes the epoch seconds as PostgreSQL prints them; NULL, a time not set, becomes "".
std::string Iso(const std::optional<std::string>& seconds) {
  return seconds ? IsoTime(static_cast<std::time_t>(std::stoll(*seconds))) : "";
}

// The position in MessageStates() is the sort key. A state not in that list ranks after all the
// others.
int StateRank(const std::string& state) {
  const auto& states = MessageStates();
  return static_cast<int>(std::find(states.begin(), states.end(), state) - states.begin());
}

// The row as the folder spool would hold the message.
TListed Listed(const TResult& rows, int row) {
  // The column numbers below follow the order of kColumns, from 0 for id to 11 for warnings; a
  // change there must be made here too.
  TListed listed;
  listed.Id = rows.Text(row, 0);
  listed.State = rows.Text(row, 1);
  // A stored text that does not parse still gives an entry, with an empty message under its id, so
  // the row is not lost from the listing.
  listed.Message = ParseMessage(rows.Text(row, 2)).Message.value_or(TMessage{});
  listed.Queued = Iso(rows.Value(row, 3));
  const std::string when = Iso(rows.Value(row, 5));
  const std::string host = rows.Text(row, 6), device = rows.Text(row, 7);
  // Host "a" and device "usb0" give "a:usb0"; without a host the device stands alone.
  const std::string modem = host.empty() ? device : host + ":" + device;
  TMessage& message = listed.Message;
  if (const int attempts = std::stoi(rows.Text(row, 8)); attempts > 0) {
    message.SetHeader("Attempts", std::to_string(attempts));
  }
  if (listed.State == "queued") {
    listed.NextTry = Iso(rows.Value(row, 4));
    if (!listed.NextTry.empty()) message.SetHeader("Retry-After", listed.NextTry);
  } else if (listed.State == "sending") {
    listed.Filed = when;
    listed.Modem = modem;
  } else {
    listed.Filed = when;
    // Every filed state but "sent" gets the Failed header, so unknown and expired messages need
    // the Outcome header below to be told apart from plain failures.
    message.SetHeader(listed.State == "sent" ? "Sent" : "Failed", when);
    if (!modem.empty()) message.SetHeader("Modem", modem);
    if (listed.State == "unknown" || listed.State == "expired") message.SetHeader("Outcome", listed.State);
  }
  if (const std::string result = rows.Text(row, 9); !result.empty()) message.SetHeader("Result", result);
  const std::string warnings = rows.Text(row, 11);
  // One warning a line. For "a\nb" the first pass takes "a" and moves to 2, the second finds no
  // break and takes "b" up to the end. Adding 1 to `end` steps over the break and also ends the
  // loop after the last warning.
  for (size_t at = 0; at < warnings.size();) {
    const size_t end = std::min(warnings.find('\n', at), warnings.size());
    message.AddHeader("Warning", warnings.substr(at, end - at));
    at = end + 1;
  }
  if (const std::string cause = rows.Text(row, 10); !cause.empty()) message.SetHeader("Cause", cause);
  return listed;
}

}  // namespace

// A failed connection is tried again at the next call, since connected_ stays false; once one
// succeeds, later calls return "" without connecting again.
std::string TDatabaseStore::Unreadable() {
  if (!connected_) {
    unreadable_ = store_.Connect();
    connected_ = unreadable_.empty();
  }
  return unreadable_;
}

// `where` is spliced into the SQL, so it must be fixed text, with values passed in `params`. When
// the store cannot be reached the list is empty and unreadable_ holds the reason.
std::vector<TListed> TDatabaseStore::Select(const std::string& where, const TParams& params) {
  std::vector<TListed> listed;
  if (!Unreadable().empty()) return listed;
  const TResult rows = store_.Connection().Exec(std::string(kColumns) + where, params);
  for (int row = 0; row < rows.Rows(); ++row) listed.push_back(Listed(rows, row));
  // Sorted here because the order of states is that of MessageStates(), which the query does not
  // know; within a state, by id.
  std::stable_sort(listed.begin(), listed.end(), [](const TListed& a, const TListed& b) {
    return StateRank(a.State) != StateRank(b.State) ? StateRank(a.State) < StateRank(b.State) : a.Id < b.Id;
  });
  return listed;
}

std::vector<TListed> TDatabaseStore::Messages() { return Select("", {}); }

std::optional<TListed> TDatabaseStore::Find(const std::string& id) {
  auto found = Select(" WHERE id = $1", {id});
  if (found.empty()) return std::nullopt;
  return found.front();
}

// Whether a worker lives is read from pg_locks, so the expression there must match kWorkerLockSql.
// A lock taken with two integer keys shows them as classid and objid, with objsubid 2. hashtext
// can be negative while objid is unsigned, hence the mask: -1 becomes 4294967295.
std::vector<TWorkerState> TDatabaseStore::Workers() {
  std::vector<TWorkerState> workers;
  if (!Unreadable().empty()) return workers;
  // A worker holds its session lock while connected: without it, it is stopped
  // (or cut off from the database, which for the store is the same).
  const TResult rows = store_.Connection().Exec(
      "SELECT host, device, state, since, message_id, last_error, pid, started, sent, failed, unknown, expired, "
      "retried, EXISTS (SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND l.granted AND l.classid = 7301 "
      "AND l.objid::bigint = (hashtext(host || ' ' || device)::bigint & 4294967295) AND l.objsubid = 2) "
      "FROM ostrel_workers ORDER BY host, device");
  for (int row = 0; row < rows.Rows(); ++row) {
    TWorkerState state;
    state.Device = rows.Text(row, 0) + ":" + rows.Text(row, 1);
    // Column 13 is the EXISTS test, "t" for true. It overrides the state in the row, which a
    // worker that died could not update.
    state.State = rows.Text(row, 13) == "t" ? rows.Text(row, 2) : "stopped";
    state.Since = rows.Text(row, 3);
    // Tests the state just derived, not the column, so a stopped worker shows no message even if
    // its row still names one.
    state.MessageId = state.State == "sending" ? rows.Text(row, 4) : "";
    state.LastError = rows.Text(row, 5);
    state.Pid = std::stoi(rows.Text(row, 6));
    state.Started = rows.Text(row, 7);
    state.Sent = std::stoi(rows.Text(row, 8));
    state.Failed = std::stoi(rows.Text(row, 9));
    state.Unknown = std::stoi(rows.Text(row, 10));
    state.Expired = std::stoi(rows.Text(row, 11));
    state.Retried = std::stoi(rows.Text(row, 12));
    workers.push_back(state);
  }
  return workers;
}

TSubmitted TDatabaseStore::Submit(const TSubmission& submission) {
  if (std::string reason = Unreadable(); !reason.empty()) {
    // The message is judged first: a refusal says what to mend whatever the store.
    TMessage composed;
    TSubmitted judged = ComposeSubmission(submission, std::time(nullptr), composed);
    // A refusal takes precedence; the store's failure is reported only for a message that would
    // otherwise be accepted. `composed` is dropped, as nothing can be queued.
    if (judged.Refusal.empty()) judged.SpoolError = reason;
    return judged;
  }
  return store_.Queue(submission, std::time(nullptr));
}

std::unique_ptr<TStore> OpenStore(const std::string& text) {
  if (IsDatabaseUrl(text)) return std::make_unique<TDatabaseStore>(text);
  return std::make_unique<TFolderStore>(SpoolAt(text));
}

}  // namespace queue::pg
