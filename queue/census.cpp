#include "queue/census.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/system/letter_case.h"
#include "queue/claim.h"
#include "queue/schedule.h"

namespace queue {

namespace {

using json = nlohmann::ordered_json;

// The headers of a file that is not a whole message (a refused file in
// failed/ still tells its reason and date), or of a message.
TMessage MessageIn(const std::string& folder, const std::string& name) {
  const TEntry entry = ReadEntry(folder, name);
  if (!entry.Bytes) return {};
  TParsed parsed = ParseMessage(*entry.Bytes);
  if (parsed.Message) return *parsed.Message;
  TMessage headers;
  const auto end = entry.Bytes->find("\n\n");
  for (size_t at = 0; end != std::string::npos && at < end;) {
    const size_t line_end = entry.Bytes->find('\n', at);
    const std::string line = entry.Bytes->substr(at, line_end - at);
    if (const auto colon = line.find(": "); colon != std::string::npos) {
      headers.Headers.emplace_back(line.substr(0, colon), HeaderValue(line.substr(colon + 2)));
    }
    at = line_end + 1;
  }
  if (end != std::string::npos) headers.Text = entry.Bytes->substr(end + 2);
  return headers;
}

// When a queued file last changed: its status change, which its writer cannot
// set back.
std::string ChangedAt(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 ? IsoTime(info.st_ctime) : "";
}

TListed Listed(const std::string& state, const std::string& folder, const std::string& id) {
  TListed listed{state, id, MessageIn(folder, id), "", "", "", ""};
  listed.Queued = listed.Message.Header("Queued").value_or("");
  if (listed.Queued.empty() && state == "queued") listed.Queued = ChangedAt(folder + "/" + id);
  return listed;
}

TListed QueuedAt(const TSpool& spool, const std::string& name) {
  TListed listed = Listed("queued", spool.Outgoing(), name);
  listed.NextTry = listed.Message.Header("Retry-After").value_or("");
  return listed;
}

TListed SentAt(const TSpool& spool, const std::string& name) {
  TListed listed = Listed("sent", spool.Sent(), name);
  listed.Filed = listed.Message.Header("Sent").value_or("");
  return listed;
}

TListed FailedAt(const TSpool& spool, const std::string& name) {
  TListed listed = Listed("failed", spool.Failed(), name);
  const std::string outcome = listed.Message.Header("Outcome").value_or("");
  if (outcome == "unknown" || outcome == "expired") listed.State = outcome;
  listed.Filed = listed.Message.Header("Failed").value_or("");
  return listed;
}

void AddSending(const TSpool& spool, std::vector<TListed>& all) {
  for (const auto& name : Names(spool.Work())) {
    TClaimInfo info = TClaim::Describe(spool, name);
    if (info.Id.empty()) continue;
    TListed listed{"sending", info.Id, info.Message.value_or(TMessage{}), "", "", info.Since, info.Modem};
    listed.Queued = listed.Message.Header("Queued").value_or("");
    all.push_back(std::move(listed));
  }
}

bool Exists(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

json Json(const TListed& listed) {
  const TMessage& message = listed.Message;
  json warnings = json::array(), headers = json::array();
  for (const auto& [name, value] : message.Headers) {
    headers.push_back({{"name", name}, {"value", value}});
    if (LowerCase(name) == "warning") warnings.push_back(value);
  }
  const auto text = [&](const char* name) { return message.Header(name).value_or(""); };
  return {{"id", listed.Id},
          {"state", listed.State},
          {"recipient", message.Recipient()},
          {"priority", PriorityName(ScheduleOf(message).Priority)},
          {"queued", listed.Queued},
          {"expires", text("Expires")},
          {"next_try", listed.NextTry},
          {"filed", listed.Filed},
          {"modem", listed.Modem.empty() ? text("Modem") : listed.Modem},
          {"attempts", text("Attempts")},
          {"result", text("Result")},
          {"outcome", text("Outcome")},
          {"cause", text("Cause")},
          {"warnings", warnings},
          {"headers", headers},
          {"text", message.Text}};
}

}  // namespace

const std::vector<std::string>& MessageStates() {
  static const std::vector<std::string> states = {"queued", "sending", "sent", "failed", "unknown", "expired"};
  return states;
}

std::vector<TListed> CollectMessages(const TSpool& spool) {
  std::vector<TListed> all;
  for (const auto& name : Names(spool.Outgoing())) all.push_back(QueuedAt(spool, name));
  AddSending(spool, all);
  for (const auto& name : Names(spool.Sent())) all.push_back(SentAt(spool, name));
  for (const auto& name : Names(spool.Failed())) all.push_back(FailedAt(spool, name));
  return all;
}

std::optional<TListed> FindMessage(const TSpool& spool, const std::string& id) {
  if (!SafeId(id)) return std::nullopt;
  if (Exists(spool.Outgoing() + "/" + id)) return QueuedAt(spool, id);
  if (Exists(spool.Sent() + "/" + id)) return SentAt(spool, id);
  if (Exists(spool.Failed() + "/" + id)) return FailedAt(spool, id);
  std::vector<TListed> sending;
  AddSending(spool, sending);
  for (auto& listed : sending) {
    if (listed.Id == id) return listed;
  }
  return std::nullopt;
}

TQueueCounts CountOf(const std::vector<TListed>& messages, std::time_t now) {
  TQueueCounts counts;
  std::optional<std::time_t> oldest;
  for (const auto& listed : messages) {
    if (listed.State == "queued") {
      ++counts.Queued;
      const auto queued = ParseIsoTime(listed.Queued);
      if (queued && (!oldest || *queued < *oldest)) oldest = queued;
    }
    counts.Sending += listed.State == "sending";
    counts.Sent += listed.State == "sent";
    counts.Failed += listed.State == "failed";
    counts.Unknown += listed.State == "unknown";
    counts.Expired += listed.State == "expired";
  }
  if (oldest) counts.OldestQueuedSeconds = std::max<long>(0, static_cast<long>(now - *oldest));
  return counts;
}

TQueueCounts CountMessages(const TSpool& spool) { return CountOf(CollectMessages(spool), std::time(nullptr)); }

std::string ListedJson(const TListed& listed) {
  return Json(listed).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> MessageJson(const TSpool& spool, const std::string& id) {
  const auto listed = FindMessage(spool, id);
  if (!listed) return std::nullopt;
  return ListedJson(*listed);
}

}  // namespace queue
