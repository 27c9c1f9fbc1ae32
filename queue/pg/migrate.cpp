#include "queue/pg/migrate.h"

#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "queue/census.h"
#include "queue/claim.h"
#include "queue/clock.h"
#include "queue/pg/store.h"
#include "queue/schedule.h"
#include "queue/spool.h"

namespace queue::pg {

namespace {

std::optional<std::string> Epoch(const std::optional<std::string>& iso) {
  if (!iso) return std::nullopt;
  const auto when = ParseIsoTime(*iso);
  return when ? std::optional<std::string>(std::to_string(*when)) : std::nullopt;
}

// Adds the message as `state` unless its id is there already; true when it
// is in the store now.
bool Insert(TConnection& connection, const TListed& listed, const std::string& state, bool& added,
            std::string& error) {
  TMessage message = listed.Message;
  const TSchedule schedule = ScheduleOf(message);
  const auto attempts = message.Header("Attempts");
  const auto retry_after = Epoch(message.Header("Retry-After"));
  const auto filed = Epoch(message.Header(state == "sent" ? "Sent" : "Failed"));
  if (state == "queued") {
    for (const char* name : kFilingHeaders) message.RemoveHeader(name);
  }
  const TResult inserted = connection.Exec(
      "INSERT INTO ostrel_messages (id, recipient, message, priority, state, queued_at, not_before, expires_at, "
      "attempts, filed_at, result, cause, call_begun) VALUES ($1, $2, $3, $4, $5, "
      "coalesce(to_timestamp($6::bigint), now()), to_timestamp($7::bigint), to_timestamp($8::bigint), $9, "
      "to_timestamp($10::bigint), $11, $12, $5 IN ('sent', 'unknown')) ON CONFLICT (id) DO NOTHING",
      {listed.Id, message.Recipient(), FormatMessage(message), std::to_string(static_cast<int>(schedule.Priority)),
       state, Epoch(message.Header("Queued")), state == "queued" ? retry_after : std::nullopt,
       schedule.Expires ? std::optional<std::string>(std::to_string(*schedule.Expires)) : std::nullopt,
       attempts && attempts->find_first_not_of("0123456789") == std::string::npos && attempts->size() < 6 ? *attempts
                                                                                                        : "0",
       state == "queued" ? std::nullopt : filed, message.Header("Result"), message.Header("Cause")});
  if (!inserted.Ok()) {
    error = inserted.Error();
    return false;
  }
  added = inserted.Changed() == 1;
  if (added) {
    connection.Exec("INSERT INTO ostrel_history (message_id, event) VALUES ($1, 'moved from a folder spool')",
                    {listed.Id});
  }
  return true;
}

// Claims whose calls ended with their workers gone: filed in the folder
// first, as a worker started there would file them, so that this run moves
// them. A claim whose lock is held has its call still running: left alone.
void SettleEndedClaims(const TSpool& spool) {
  for (const std::string& name : Names(spool.Work())) {
    const int lock = TClaim::OpenLock(spool, name);
    if (lock < 0) continue;
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock);
      continue;
    }
    auto claim = TClaim::Held(spool, name, lock);
    if (!claim) continue;
    const std::string id = claim->Id();
    const TFiled filed = claim->Recover(TFilingRules{}, SystemClock());
    std::cout << HeaderValue(id) << ": its call had ended with its worker; in the folder first: " << filed.Where
              << std::endl;
  }
}

// Why a message being sent is not moved, and when it will be.
void SayStaying(const TListed& listed) {
  std::cout << HeaderValue(listed.Id) << ": being sent";
  if (!listed.Modem.empty()) std::cout << " by " << HeaderValue(listed.Modem);
  if (!listed.Filed.empty()) std::cout << " since " << listed.Filed;
  std::cout << ", stays in the folder: moved during its call it could be sent twice; run migrate again once the "
               "call has ended"
            << std::endl;
}

}  // namespace

int Migrate(const std::string& folder, const std::string& url, bool filed) {
  const TSpool spool = SpoolAt(folder);
  TPgStore store(url);
  if (std::string reason = store.Connect(); !reason.empty()) {
    std::cerr << "ostrel-queue: " << reason << std::endl;
    return 1;
  }
  int moved = 0, copied = 0, there = 0, sending = 0, failures = 0;
  SettleEndedClaims(spool);
  for (const TListed& listed : CollectMessages(spool)) {
    if (listed.State == "sending") {
      SayStaying(listed);
      ++sending;
      continue;
    }
    if (listed.State != "queued" && !filed) continue;
    bool added = false;
    std::string error;
    if (listed.State != "queued") {
      if (!Insert(store.Connection(), listed, listed.State, added, error)) {
        std::cerr << "ostrel-queue: " << HeaderValue(listed.Id) << " not copied: " << error << std::endl;
        ++failures;
        continue;
      }
      ++(added ? copied : there);
      continue;
    }
    // Taken out of the folder's queue first (workers pass over names that
    // begin with "."), so that it is sent from one store only.
    const std::string from = spool.Outgoing() + "/" + listed.Id, hidden = spool.Outgoing() + "/.migrate-" + listed.Id;
    if (::rename(from.c_str(), hidden.c_str()) != 0) {
      // A worker of the folder took it meanwhile.
      SayStaying({"sending", listed.Id, listed.Message, "", "", "", ""});
      ++sending;
      continue;
    }
    if (!Insert(store.Connection(), listed, "queued", added, error)) {
      ::rename(hidden.c_str(), from.c_str());  // back in the folder's queue, as it was
      std::cerr << "ostrel-queue: " << HeaderValue(listed.Id) << " not moved: " << error << std::endl;
      ++failures;
      continue;
    }
    ::unlink(hidden.c_str());
    SyncFolder(spool.Outgoing());
    ++(added ? moved : there);
  }
  std::cout << "moved " << moved << " queued message(s)";
  if (filed) std::cout << ", copied " << copied << " sent or failed";
  std::cout << "; " << there << " already in the store";
  if (sending) {
    std::cout << "; " << sending << " being sent stay in the folder (run migrate again once their calls have ended)";
  }
  std::cout << std::endl;
  return failures ? 1 : 0;
}

}  // namespace queue::pg
