#include "queue/candidates.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "queue/message.h"

namespace queue {

namespace {

constexpr auto kSettleTime = std::chrono::seconds(1);

// The last change of a file: its status change, which every write and rename
// moves on and which, unlike the modification time, nobody can set.
TClock::TWall ChangedAt(const struct stat& info) {
  return TClock::TWall(std::chrono::duration_cast<TClock::TWall::duration>(
      std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec)));
}

}  // namespace

TCandidates::TCandidates(const TSpool& spool, const TClock& clock, TReporter report)
    : spool_(spool), clock_(clock), report_(std::move(report)) {}

void TCandidates::Add(const std::string& name, TTime ready_at, bool settle) {
  TCandidate candidate;
  candidate.Order = ++seen_;
  candidate.ReadyAt = ready_at;
  candidate.Settle = settle;
  by_order_[candidate.Order] = name;
  candidates_[name] = candidate;
}

void TCandidates::Scan() {
  std::vector<std::pair<TClock::TWall, std::string>> found;
  for (const std::string& name : Names(spool_.Outgoing())) {
    struct stat info{};
    if (candidates_.count(name) || ::lstat((spool_.Outgoing() + "/" + name).c_str(), &info) != 0) continue;
    found.emplace_back(ChangedAt(info), name);
  }
  std::sort(found.begin(), found.end());
  // Each is looked at again when its turn comes; the age sets when that is.
  for (const auto& [changed, name] : found) Add(name, clock_.Now(), true);
}

void TCandidates::Seen(const std::string& name) {
  const auto it = candidates_.find(name);
  if (it == candidates_.end()) {
    Add(name, clock_.Now(), false);
    return;
  }
  // Written again: its place stays, what it says is read anew.
  it->second.Read = false;
  it->second.RetryAfter.reset();
  it->second.Expires.reset();
  it->second.Settle = false;
  it->second.ReadyAt = clock_.Now();
}

void TCandidates::Forget(const std::string& name) {
  const auto it = candidates_.find(name);
  if (it == candidates_.end()) return;
  by_order_.erase(it->second.Order);
  candidates_.erase(it);
}

bool TCandidates::Refresh(const std::string& name, TCandidate& candidate, TTime now) {
  const std::string path = spool_.Outgoing() + "/" + name;
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (S_ISDIR(info.st_mode)) {
    if (!candidate.Read) report_(HeaderValue(name) + ": a folder in outgoing/, left alone");
    candidate.Read = true;
    candidate.Settle = false;
    candidate.RetryAfter = TClock::kNever;
    return true;
  }
  if (candidate.Inode != info.st_ino) {
    candidate.Inode = info.st_ino;
    candidate.Read = false;
    candidate.RetryAfter.reset();
    candidate.Expires.reset();
  }
  if (candidate.Settle) {
    const auto age = std::chrono::duration_cast<TClock::TTime::duration>(clock_.Wall() - ChangedAt(info));
    candidate.ReadyAt = age < kSettleTime ? now + (kSettleTime - age) : now;
    if (age >= kSettleTime) candidate.Settle = false;
  }
  if (candidate.Read) return true;
  candidate.Read = true;
  // A file that is no message is taken at once, and refused with its reason.
  const TEntry entry = ReadEntry(spool_.Outgoing(), name);
  if (!entry.Bytes) return true;
  const TParsed parsed = ParseMessage(*entry.Bytes);
  if (!parsed.Message) return true;
  const TSchedule schedule = ScheduleOf(*parsed.Message);
  candidate.Priority = schedule.Priority;
  if (schedule.RetryAfter) candidate.RetryAfter = clock_.At(*schedule.RetryAfter);
  if (schedule.Expires) candidate.Expires = clock_.At(*schedule.Expires);
  return true;
}

// Not before it settled; not before its retry, unless it expires first.
TClock::TTime TCandidates::ReadyAt(const TCandidate& candidate, TTime now) {
  if (!candidate.RetryAfter) return std::max(candidate.ReadyAt, now);
  return std::max(candidate.ReadyAt, std::min(*candidate.RetryAfter, candidate.Expires.value_or(TClock::kNever)));
}

std::optional<std::string> TCandidates::Next(TTime now, TTime& next) {
  std::optional<TClaimable> best;
  for (auto it = by_order_.begin(); it != by_order_.end();) {
    const std::string name = it->second;
    TCandidate& candidate = candidates_[name];
    const auto ready = [&] { return ReadyAt(candidate, now); };
    // A file whose time is known to lie ahead is not looked at before it.
    if (candidate.Read && !candidate.Settle && ready() > now) {
      if (ready() != TClock::kNever) next = std::min(next, ready());
      ++it;
      continue;
    }
    if (!Refresh(name, candidate, now)) {
      candidates_.erase(name);
      it = by_order_.erase(it);
      continue;
    }
    if (ready() <= now) {
      const TClaimable claimable{candidate.Priority, static_cast<long long>(candidate.Order), name};
      if (!best || ClaimsBefore(claimable, *best)) best = claimable;
      // None comes before the first seen of the highest priority.
      if (best->Priority == TPriority::pHigh) break;
    } else if (ready() != TClock::kNever) {
      next = std::min(next, ready());
    }
    ++it;
  }
  if (!best) return std::nullopt;
  return best->Name;
}

bool TCandidates::Settling(TTime now) const {
  return std::any_of(candidates_.begin(), candidates_.end(),
                     [&](const auto& entry) { return entry.second.Settle || entry.second.ReadyAt > now; });
}

}  // namespace queue
