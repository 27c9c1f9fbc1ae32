#pragma once
// The queue kept in PostgreSQL, shared by the workers of several hosts.
//
// A claim is a row marked "sending" with a claim number from one sequence
// (so every claim has a larger number than any before it), the claiming
// host, device and process, and a lease counted on the database's clock.
// Every later write of that claim (call begun, renewal, filing) names its
// claim number and succeeds only while the row still holds that claim: a
// worker whose lease ran out and was taken over can change nothing. A lease
// that ran out puts the message back when its call had not begun and files it
// "unknown" when it had; a real outcome reached later replaces that unknown
// only while the message is still unknown under the same claim number.

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "queue/census.h"
#include "queue/claim.h"
#include "queue/message.h"
#include "queue/outcome.h"
#include "queue/pg/connection.h"
#include "queue/submit.h"

namespace queue::pg {

/// Who claims: the host's id, the modem, the worker's process.
struct TClaimant {
  std::string Host;
  std::string Device;
  int Pid = 0;
};

struct TStoreClaim {
  std::string Id;
  long long Number = 0;  // the claim number that fences this claim's writes
  TMessage Message;
  int Attempts = 0;      // calls made before this claim
};

struct TStoreFiled {
  bool Done = false;       // the database has it
  bool Fenced = false;     // not filed: the message no longer holds that claim
  bool ReplacedUnknown = false;  // filed over the unknown its lease's end had left
  std::string State;       // the state filed: sent, queued, failed, unknown, expired
  std::string Recipient;   // the message's, when filed
  std::string Error;       // not filed: the connection or the statement failed
};

inline constexpr int kDefaultLeaseSeconds = 30;

class TPgStore {
 public:
  explicit TPgStore(std::string url) : url_(std::move(url)) {}

  /// Connects (again) and checks the tables' version; the reason on failure, else "".
  std::string Connect();
  bool Connected() const { return connection_.Ok(); }
  TConnection& Connection() { return connection_; }

  /// Queues `submission` by the same rules as the folder spool.
  TSubmitted Queue(const TSubmission& submission, std::time_t now);

  /// Claims the next message: the highest priority, then the first queued;
  /// rows other workers hold are passed over. Leases that ran out are dealt
  /// with and expired messages filed first. Nothing when none is ready (or
  /// on failure, with `error` set).
  std::optional<TStoreClaim> ClaimNext(const TClaimant& claimant, int lease_seconds, std::string& error);

  /// Commits that the call begins (one more attempt) and renews the lease;
  /// false when the claim is no longer held or the database cannot be reached.
  bool BeginCall(const TStoreClaim& claim, int lease_seconds);
  /// Renews the lease; false as for BeginCall.
  bool Renew(const TStoreClaim& claim, int lease_seconds);

  /// Files claim `number` of message `id` by `outcome`.
  TStoreFiled File(const std::string& id, long long number, const TCallOutcome& outcome, const TFilingRules& rules);

  /// Puts back or files unknown the claims whose lease ran out; how many, -1 on failure.
  int EndLapsedLeases();

  /// Puts a failed, unknown or expired message back in the queue, with a new
  /// expiry `expires_in` seconds from now, or none with `no_expires`; an
  /// expired one only with either. The reason when it cannot, else "";
  /// `refused` set when trying again would not help.
  std::string Retry(const std::string& id, std::optional<long> expires_in = std::nullopt, bool no_expires = false,
                    bool* refused = nullptr);

  /// Listens for messages queued anywhere; the reason on failure, else "".
  std::string Listen();
  /// Waits up to `timeout_ms` (-1: without end) for a message queued; true
  /// when one was. `alive` false when the connection was lost.
  bool WaitForQueued(int timeout_ms, bool& alive);
  /// Milliseconds until the next moment a worker must look again without
  /// being woken (a lease that runs out, a retry that comes due); nothing when
  /// there is none.
  std::optional<long> NextDeadline();

  /// The message's history, oldest first: "TIME CLAIM HOST EVENT" lines.
  std::vector<std::string> History(const std::string& id);
  /// The state and claim number of message `id`; nothing when unknown.
  std::optional<std::pair<std::string, long long>> StateOf(const std::string& id);
  TQueueCounts Counts();

 private:
  bool Fenced(const std::string& sql, const TStoreClaim& claim, int lease_seconds, const std::string& event);

  std::string url_;
  TConnection connection_;
};

/// The verdict's name in the store: sent, retry, failed, unknown, expired.
const char* VerdictName(TVerdict verdict);
std::optional<TVerdict> VerdictNamed(const std::string& name);

}  // namespace queue::pg
