/*
 * Runs the shared queue as SQL on one connection, where a message's row carries its state, claim
 * number and lease, and ostrel_history gets a line for each change of state. ClaimNext moves a
 * queued row to 'sending' under a new claim number; BeginCall must succeed before the call is
 * made, Renew keeps the lease alive, and File ends the claim or queues the message again. Each of
 * these checks the id and claim number in its own WHERE clause, so the database decides who still
 * holds a message. Leases and due times are compared with the database's now(), which spares the
 * hosts from agreeing on the time. Waiting rests on LISTEN for newly queued rows and on
 * NextDeadline for moments that send no notification.
 */
#include "queue/pg/store.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <iterator>

#include "queue/pg/schema.h"
#include "queue/schedule.h"

namespace queue::pg {

namespace {

// Indexed by the numeric value of TVerdict, in both directions, so the order here must follow the
// enum's.
const char* const kVerdictNames[] = {"sent", "retry", "failed", "unknown", "expired"};

std::string Lease(int seconds) { return std::to_string(seconds); }

// The warnings of a filing, one a line (each already a single line).
std::string Joined(const std::vector<std::string>& lines) {
  std::string joined;
  for (const auto& line : lines) joined += (joined.empty() ? "" : "\n") + HeaderValue(line);
  return joined;
}

// Runs `statements` in one transaction; the first failure's text, else "".
// The connection is left outside any transaction either way.
class TTransaction {
 public:
  // A BEGIN that fails is remembered like a failed statement, so Commit refuses later on.
  explicit TTransaction(TConnection& connection) : connection_(connection) {
    TResult begun = connection_.Exec("BEGIN");
    error_ = begun.Ok() ? "" : begun.Error();
  }
  ~TTransaction() {
    // Nothing to report on a rollback: the statement that failed already did.
    if (open_) connection_.Exec("ROLLBACK");
  }
  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  // Keeps the first error, because PostgreSQL answers each later statement of a failed transaction
  // with a general complaint that would hide the cause. Callers may therefore skip checking a
  // write and rely on Commit.
  TResult Exec(const std::string& sql, const TParams& params = {}) {
    TResult result = connection_.Exec(sql, params);
    if (!result.Ok() && error_.empty()) error_ = result.Error();
    return result;
  }
  bool Commit() {
    if (!Ok()) return false;
    // Cleared before the COMMIT, which ends the transaction whether it succeeds or not; the
    // destructor then has nothing to roll back.
    open_ = false;
    TResult committed = connection_.Exec("COMMIT");
    if (!committed.Ok()) error_ = committed.Error();
    return committed.Ok();
  }

 private:
  TConnection& connection_;
  std::string error_;
  bool open_ = true;
};

constexpr const char* kHistory =
    "INSERT INTO ostrel_history (message_id, claim_number, host, event) VALUES ($1, $2, $3, $4)";

}  // namespace

const char* VerdictName(TVerdict verdict) { return kVerdictNames[static_cast<int>(verdict)]; }

std::optional<TVerdict> VerdictNamed(const std::string& name) {
  for (int i = 0; i < static_cast<int>(std::size(kVerdictNames)); ++i) {
    if (name == kVerdictNames[i]) return static_cast<TVerdict>(i);
  }
  return std::nullopt;
}

// A new connection is a new session: LISTEN and session locks made on the old one are gone, so the
// caller has to call Listen again after each Connect.
std::string TPgStore::Connect() {
  connection_ = TConnection(url_);
  if (!connection_.Ok()) return "cannot connect to the store: " + connection_.Error();
  return SchemaRefusal(connection_);
}

// A refused submission returns before the database is touched. The insert leaves the state to its
// default 'queued', which fires the trigger that notifies the listening workers.
TSubmitted TPgStore::Queue(const TSubmission& submission, std::time_t now) {
  TMessage message;
  TSubmitted submitted = ComposeSubmission(submission, now, message);
  if (!submitted.Refusal.empty()) return submitted;
  const TSchedule schedule = ScheduleOf(message);
  const std::string id = NewId();
  // NULL stands for no expiry; comparing NULL with now() is not true, so ClaimNext does not expire
  // such a row.
  const std::optional<std::string> expires =
      schedule.Expires ? std::optional<std::string>(IsoTime(*schedule.Expires)) : std::nullopt;
  TResult queued = connection_.Exec(
      "INSERT INTO ostrel_messages (id, recipient, message, priority, expires_at) VALUES ($1, $2, $3, $4, $5)",
      {id, message.Recipient(), FormatMessage(message), std::to_string(static_cast<int>(schedule.Priority)), expires});
  if (!queued.Ok()) {
    submitted.SpoolError = "cannot queue in the store: " + queued.Error();
    return submitted;
  }
  submitted.Id = id;
  return submitted;
}

// One statement changes the rows and writes their history, so neither can exist without the other.
// The claim number stays on the row: File can still replace an 'unknown' under that number, while
// a row put back to 'queued' no longer matches File's states.
int TPgStore::EndLapsedLeases() {
  TResult ended = connection_.Exec(R"sql(
WITH lapsed AS (
  UPDATE ostrel_messages SET
    state = CASE WHEN call_begun THEN 'unknown' ELSE 'queued' END,
    filed_at = CASE WHEN call_begun THEN now() END,
    cause = CASE WHEN call_begun THEN 'the lease of its claim ran out during the call' END,
    lease_until = NULL
  WHERE state = 'sending' AND lease_until < now()
  RETURNING id, claim_number, claimed_host, call_begun)
INSERT INTO ostrel_history (message_id, claim_number, host, event)
  SELECT id, claim_number, claimed_host,
         CASE WHEN call_begun THEN 'lease ran out during the call: outcome unknown'
              ELSE 'lease ran out before the call: queued again' END
  FROM lapsed)sql");
  // The count is that of the outer INSERT, one history line for each lease ended.
  return ended.Ok() ? static_cast<int>(ended.Changed()) : -1;
}

// The three statements run outside an explicit transaction, so leases ended and expiries filed
// stay done even when the claim after them fails or finds nothing.
std::optional<TStoreClaim> TPgStore::ClaimNext(const TClaimant& claimant, int lease_seconds, std::string& error) {
  error.clear();
  if (EndLapsedLeases() < 0) {
    error = "cannot end the leases that ran out: " + connection_.Error();
    return std::nullopt;
  }
  // A message waiting for its retry time expires here too, since not_before is not looked at.
  // Filing these first keeps the claim below from picking a message whose expiry has passed.
  TResult expired = connection_.Exec(R"sql(
WITH gone AS (
  UPDATE ostrel_messages SET state = 'expired', filed_at = now(), cause = 'its expiry passed before a call'
  WHERE state = 'queued' AND expires_at <= now()
  RETURNING id)
INSERT INTO ostrel_history (message_id, event) SELECT id, 'expired before a call: never dialled' FROM gone)sql");
  if (!expired.Ok()) {
    error = "cannot file the expired messages: " + expired.Error();
    return std::nullopt;
  }
  // SKIP LOCKED lets two workers claim at once and get different rows instead of waiting for each
  // other. With priority 1 queued at 09:00 and priority 2 at 10:05, the second goes first. The
  // history insert in "noted" runs although the last SELECT does not read it, as PostgreSQL
  // completes data-changing WITH parts regardless.
  TResult claimed = connection_.Exec(R"sql(
WITH next AS (
  SELECT id FROM ostrel_messages
  WHERE state = 'queued' AND (not_before IS NULL OR not_before <= now())
  ORDER BY priority DESC, queued_at, id
  LIMIT 1 FOR UPDATE SKIP LOCKED),
claimed AS (
  UPDATE ostrel_messages m SET state = 'sending', claim_number = nextval('ostrel_claim_numbers'),
    claimed_host = $1, claimed_device = $2, claimed_pid = $3, claimed_at = now(),
    lease_until = now() + make_interval(secs => $4::integer), call_begun = false
  FROM next WHERE m.id = next.id
  RETURNING m.id, m.claim_number, m.message, m.attempts),
noted AS (
  INSERT INTO ostrel_history (message_id, claim_number, host, event)
  SELECT id, claim_number, $1, 'claimed for ' || $2 || ' by process ' || $3 FROM claimed)
SELECT id, claim_number, message, attempts FROM claimed)sql",
                                    {claimant.Host, claimant.Device, std::to_string(claimant.Pid), Lease(lease_seconds)});
  if (!claimed.Ok()) {
    error = "cannot claim: " + claimed.Error();
    return std::nullopt;
  }
  // No row and an empty `error` tell the caller that nothing is ready, as opposed to a failure.
  if (claimed.Rows() == 0) return std::nullopt;
  TStoreClaim claim;
  claim.Id = claimed.Text(0, 0);
  claim.Number = std::stoll(claimed.Text(0, 1));
  claim.Attempts = std::stoi(claimed.Text(0, 3));
  TParsed parsed = ParseMessage(claimed.Text(0, 2));
  if (!parsed.Message) {
    // Only this program writes the rows; one that does not read is filed failed, never dialled.
    TCallOutcome refused{TVerdict::vFailed, "", "the stored message does not read: " + parsed.Reason, {}};
    // Empty rules are enough here: File reads them for a retry verdict, and this one is failed.
    File(claim.Id, claim.Number, refused, {});
    return std::nullopt;
  }
  claim.Message = *parsed.Message;
  return claim;
}

// Shared by BeginCall and Renew. `sql` must take the id as $1, the claim number as $2 and the
// lease seconds as $3, and carry the conditions that the claim still holds. Any count but one row
// means it does not, and the early return rolls back through the destructor. False also covers a
// database failure; the worker tells the two apart by asking whether the connection is still up.
bool TPgStore::Fenced(const std::string& sql, const TStoreClaim& claim, int lease_seconds, const std::string& event) {
  TTransaction transaction(connection_);
  TResult changed = transaction.Exec(sql, {claim.Id, std::to_string(claim.Number), Lease(lease_seconds)});
  if (!changed.Ok() || changed.Changed() != 1) return false;
  if (!event.empty()) transaction.Exec(kHistory, {claim.Id, std::to_string(claim.Number), std::nullopt, event});
  return transaction.Commit();
}

// The attempt is counted here and not at the claim, so a claim dropped before its call uses none
// up. NOT call_begun lets a claim begin one call at most. Once this is committed, a lease that
// runs out ends as 'unknown' instead of 'queued', which keeps a message that may have gone out
// from being sent again unasked.
bool TPgStore::BeginCall(const TStoreClaim& claim, int lease_seconds) {
  return Fenced(
      "UPDATE ostrel_messages SET call_begun = true, attempts = attempts + 1, "
      "lease_until = now() + make_interval(secs => $3::integer) "
      "WHERE id = $1 AND claim_number = $2 AND state = 'sending' AND NOT call_begun AND lease_until > now()",
      claim, lease_seconds, "call begun");
}

// The new end counts from now, not from the old end: a 30 s lease renewed after 10 s ends at 40 s.
// A lease already past its end is not revived, even when no one has dealt with it yet. Renewals
// leave no history line.
bool TPgStore::Renew(const TStoreClaim& claim, int lease_seconds) {
  return Fenced(
      "UPDATE ostrel_messages SET lease_until = now() + make_interval(secs => $3::integer) "
      "WHERE id = $1 AND claim_number = $2 AND state = 'sending' AND lease_until > now()",
      claim, lease_seconds, "");
}

// The lease's end is not checked, so a late outcome is still accepted while the row is 'sending'
// or 'unknown' under the same number. FOR UPDATE holds the row until the commit, so that a lapse
// or another claim cannot change the state between the look and the write.
TStoreFiled TPgStore::File(const std::string& id, long long number, const TCallOutcome& outcome,
                           const TFilingRules& rules) {
  TStoreFiled filed;
  TTransaction transaction(connection_);
  TResult held = transaction.Exec(
      "SELECT state, attempts, claimed_host, recipient FROM ostrel_messages WHERE id = $1 AND claim_number = $2 "
      "AND state IN ('sending', 'unknown') FOR UPDATE",
      {id, std::to_string(number)});
  if (!held.Ok()) {
    filed.Error = transaction.Error();
    return filed;
  }
  // The same answer comes when this outcome was already filed with a final verdict, so filing it a
  // second time changes nothing and the worker can forget its kept copy.
  if (held.Rows() == 0) {
    filed.Fenced = true;
    return filed;
  }
  filed.ReplacedUnknown = held.Text(0, 0) == "unknown";
  filed.Recipient = held.Text(0, 3);
  const int attempts = std::stoi(held.Text(0, 1));
  TVerdict verdict = outcome.Verdict;
  // The count includes the call being filed: with Attempts at 3, a retry verdict on the third call
  // has 3 >= 3 and becomes failed.
  if (verdict == TVerdict::vRetry && attempts >= rules.Attempts) verdict = TVerdict::vFailed;
  const bool again = verdict == TVerdict::vRetry;
  // The wait doubles with each attempt: a RetryDelay of 60 gives 60, 120, then 240 s. The inner
  // max keeps the shift from going negative when no call had begun, and the cap of 20 bounds it
  // for large counts.
  const long delay = again ? static_cast<long>(rules.RetryDelay) << std::min(std::max(attempts, 1) - 1, 20) : 0;
  // The table's CHECK knows no 'retry' state; such a message is 'queued' with a not_before.
  filed.State = again ? "queued" : VerdictName(verdict);
  // Going back to 'queued' wakes the workers at once although the message is not due; they pass it
  // over until not_before, which NextDeadline reports to them.
  transaction.Exec(
      "UPDATE ostrel_messages SET state = $3, result = $4, cause = $5, warnings = $6, lease_until = NULL, "
      "call_begun = CASE WHEN $3 = 'queued' THEN false ELSE call_begun END, "
      "not_before = CASE WHEN $3 = 'queued' THEN now() + make_interval(secs => $7::integer) END, "
      "filed_at = CASE WHEN $3 = 'queued' THEN NULL ELSE now() END "
      "WHERE id = $1 AND claim_number = $2",
      {id, std::to_string(number), filed.State, HeaderValue(outcome.Result), HeaderValue(outcome.Cause),
       Joined(outcome.Warnings), std::to_string(delay)});
  std::string event = again ? "queued again, retry in " + std::to_string(delay) + " s" : "filed " + filed.State;
  if (filed.ReplacedUnknown) event += ", replacing the unknown its lease's end had filed";
  // The host is the one stored with the claim, which may be NULL.
  transaction.Exec(kHistory, {id, std::to_string(number), held.Value(0, 2), event});
  // A failure of either write above surfaces here, since Commit refuses after an error.
  filed.Done = transaction.Commit();
  if (!filed.Done) filed.Error = transaction.Error();
  return filed;
}

// A new expiry takes precedence over `no_expires` when both are given. Attempts go back to 0, so
// the message gets its full number of calls and the shortest delay again.
std::string TPgStore::Retry(const std::string& id, std::optional<long> expires_in, bool no_expires,
                            bool* refused) {
  TTransaction transaction(connection_);
  // The second column is also true for a failed or unknown message whose expiry has passed since;
  // without that check it would be queued and expire at the next claim. The third is the
  // database's clock in seconds, the base for a new expiry.
  TResult held = transaction.Exec(
      "SELECT message, state = 'expired' OR coalesce(expires_at <= now(), false), "
      "extract(epoch FROM now())::bigint FROM ostrel_messages "
      "WHERE id = $1 AND state IN ('failed', 'unknown', 'expired') FOR UPDATE",
      {id});
  if (!transaction.Ok()) return "cannot retry: " + transaction.Error();
  if (held.Rows() != 1) return "no failed, unknown or expired message has the id " + HeaderValue(id);
  TParsed parsed = ParseMessage(held.Text(0, 0));
  if (!parsed.Message) return HeaderValue(id) + " cannot be sent: " + parsed.Reason;
  std::optional<std::string> expires_at;
  if (expires_in) {
    // With the clock at 1000 and `expires_in` at 3600 the expiry is 4600. It goes into both the
    // message's header and the column, which must agree: the header travels with the message and
    // the column drives ClaimNext.
    expires_at = IsoTime(static_cast<std::time_t>(std::stoll(held.Text(0, 2)) + *expires_in));
    parsed.Message->SetHeader("Expires", *expires_at);
  } else if (no_expires) {
    parsed.Message->RemoveHeader("Expires");
  } else if (held.Text(0, 1) == "t") {
    if (refused) *refused = true;
    return HeaderValue(id) + " has expired: give it a new expiry (--expires DURATION) or none (--no-expires)";
  } else if (const auto kept = parsed.Message->Header("Expires")) {
    expires_at = *kept;
  }
  // An `expires_at` left empty is written as NULL, clearing an older expiry. The claim number is
  // kept, but a late outcome under it is refused while the row is 'queued', and the next claim
  // draws a new number.
  transaction.Exec(
      "UPDATE ostrel_messages SET state = 'queued', attempts = 0, not_before = NULL, filed_at = NULL, "
      "result = NULL, cause = NULL, warnings = '', call_begun = false, message = $2, expires_at = $3 "
      "WHERE id = $1",
      {id, FormatMessage(*parsed.Message), expires_at});
  transaction.Exec(kHistory, {id, std::nullopt, std::nullopt, "queued again by retry"});
  if (!transaction.Commit()) return "cannot retry: " + transaction.Error();
  return "";
}

std::string TPgStore::Listen() {
  TResult listening = connection_.Exec("LISTEN ostrel_queue");
  return listening.Ok() ? "" : "cannot listen for queued messages: " + listening.Error();
}

// Notifications already read from the socket are checked before poll, which would not report them
// again. A timeout of 0 thus makes one check and returns without polling, as the worker does
// before and after its own poll.
bool TPgStore::WaitForQueued(int timeout_ms, bool& alive) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // What the server sent may be notices only (such as its shutdown's);
    // its end shows as the connection lost at the next read.
    if (!connection_.Notifications(alive).empty()) return true;
    if (!alive) return false;
    int wait = -1;
    if (timeout_ms >= 0) {
      // Rounded up, so that a remainder of 0.4 ms waits 1 ms instead of giving up early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait = static_cast<int>(left);
    }
    pollfd socket{connection_.Socket(), POLLIN, 0};
    // A timeout or an interrupting signal goes round the loop: notifications are read once more
    // and the wait is worked out again from the fixed deadline.
    const int ready = ::poll(&socket, 1, wait);
    if (ready < 0 && errno != EINTR) {
      alive = false;
      return false;
    }
  }
}

// Looks at the leases of all hosts, since any worker may end one that ran out. A moment 2.5 s
// ahead gives 2500; one already past gives a negative number, raised to 0 so that the caller looks
// at once.
std::optional<long> TPgStore::NextDeadline() {
  TResult next = connection_.Exec(R"sql(
SELECT ceil(extract(epoch FROM (min(moment) - now())) * 1000)::bigint FROM (
  SELECT lease_until AS moment FROM ostrel_messages WHERE state = 'sending'
  UNION ALL SELECT not_before FROM ostrel_messages WHERE state = 'queued' AND not_before IS NOT NULL) moments)sql");
  const auto value = next.Value(0, 0);
  if (!value) return std::nullopt;
  return std::max(0L, std::stol(*value));
}

// Sorted by serial and not by time, because lines written in one transaction share the same now().
// The event comes last as it contains spaces, and "-" fills a missing claim or host so that the
// fields keep their places.
std::vector<std::string> TPgStore::History(const std::string& id) {
  TResult rows = connection_.Exec(
      "SELECT to_char(at, 'YYYY-MM-DD\"T\"HH24:MI:SS.MSOF'), coalesce(claim_number::text, '-'), "
      "coalesce(host, '-'), event FROM ostrel_history WHERE message_id = $1 ORDER BY serial",
      {id});
  std::vector<std::string> lines;
  for (int row = 0; row < rows.Rows(); ++row) {
    lines.push_back(rows.Text(row, 0) + " " + rows.Text(row, 1) + " " + rows.Text(row, 2) + " " + rows.Text(row, 3));
  }
  return lines;
}

std::optional<std::pair<std::string, long long>> TPgStore::StateOf(const std::string& id) {
  TResult row = connection_.Exec("SELECT state, claim_number FROM ostrel_messages WHERE id = $1", {id});
  if (row.Rows() != 1) return std::nullopt;
  return std::make_pair(row.Text(0, 0), std::stoll(row.Text(0, 1)));
}

// One statement counts all states in the same snapshot, so a message changing state meanwhile is
// not counted twice. A state without rows yields no group and keeps the default of TQueueCounts.
TQueueCounts TPgStore::Counts() {
  TQueueCounts counts;
  TResult rows = connection_.Exec(
      "SELECT state, count(*), coalesce(floor(extract(epoch FROM now() - min(queued_at)))::bigint, -1) "
      "FROM ostrel_messages GROUP BY state");
  for (int row = 0; row < rows.Rows(); ++row) {
    const std::string state = rows.Text(row, 0);
    const int count = std::stoi(rows.Text(row, 1));
    if (state == "queued") {
      counts.Queued = count;
      counts.OldestQueuedSeconds = std::stol(rows.Text(row, 2));
    } else if (state == "sending") {
      counts.Sending = count;
    } else if (state == "sent") {
      counts.Sent = count;
    } else if (state == "failed") {
      counts.Failed = count;
    } else if (state == "unknown") {
      counts.Unknown = count;
    } else if (state == "expired") {
      counts.Expired = count;
    }
  }
  return counts;
}

}  // namespace queue::pg
