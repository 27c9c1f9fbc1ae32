#include "queue/commands.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/system/text.h"
#include "queue/claim.h"
#include "queue/message.h"

namespace queue {

namespace {

std::string GroupOf(const std::string& folder) {
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0) return "";
  const group* entry = ::getgrgid(info.st_gid);
  return entry ? entry->gr_name : std::to_string(info.st_gid);
}

int Refuse(const std::string& reason) {
  std::cerr << "ostrel-queue: " << reason << std::endl;
  return 2;
}

std::optional<std::string> ReadStandardInput() {
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return text;
    text.append(chunk, static_cast<size_t>(count));
    if (text.size() > kMaxMessageFile) return text;
  }
}

struct TListed {
  std::string State, Id, Recipient, Date;
};

std::optional<TMessage> MessageIn(const std::string& folder, const std::string& name) {
  const TEntry entry = ReadEntry(folder, name);
  if (!entry.Bytes) return std::nullopt;
  TParsed parsed = ParseMessage(*entry.Bytes);
  if (parsed.Message) return parsed.Message;
  // A refused file in failed/ still tells its reason and date.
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
  return headers;
}

// When a queued file last changed: its status change, which its writer cannot
// set back.
std::optional<std::time_t> ChangedAt(const std::string& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_ctime;
}

std::vector<TListed> Collect(const TSpool& spool) {
  std::vector<TListed> all;
  for (const auto& name : Names(spool.Outgoing())) {
    const auto message = MessageIn(spool.Outgoing(), name);
    const std::string date = message ? message->Header("Retry-After").value_or("") : "";
    const auto changed = ChangedAt(spool.Outgoing() + "/" + name);
    all.push_back({"queued", name, message ? message->Recipient() : "",
                   !date.empty() ? date : changed ? IsoTime(*changed) : ""});
  }
  for (const auto& name : Names(spool.Work())) {
    const TClaimInfo info = TClaim::Describe(spool, name);
    if (info.Id.empty()) continue;
    all.push_back({"sending", info.Id, info.Message ? info.Message->Recipient() : "", info.Since});
  }
  for (const auto& name : Names(spool.Sent())) {
    const auto message = MessageIn(spool.Sent(), name);
    all.push_back({"sent", name, message ? message->Recipient() : "",
                   message ? message->Header("Sent").value_or("") : ""});
  }
  for (const auto& name : Names(spool.Failed())) {
    const auto message = MessageIn(spool.Failed(), name);
    const bool unknown = message && message->Header("Outcome") == "unknown";
    all.push_back({unknown ? "unknown" : "failed", name, message ? message->Recipient() : "",
                   message ? message->Header("Failed").value_or("") : ""});
  }
  return all;
}

}  // namespace

int AddMessage(const TSpool& spool, const std::string& recipient_argument,
               const std::vector<std::string>& words) {
  const std::string recipient = AsUtf8(recipient_argument);
  if (const std::string refusal = RecipientRefusal(recipient); !refusal.empty()) {
    return Refuse("refused: " + refusal + ": " + HeaderValue(recipient));
  }
  std::string text;
  if (words.size() == 1 && words[0] == "-") {
    const auto input = ReadStandardInput();
    if (!input) return Refuse("cannot read the text from standard input: " + SystemText(errno));
    text = JoinWords({AsUtf8(*input)});
  } else {
    std::vector<std::string> utf8;
    for (const auto& word : words) utf8.push_back(AsUtf8(word));
    text = JoinWords(utf8);
  }
  if (text.empty()) return Refuse("refused: the message is empty");
  TMessage message;
  message.SetHeader("To", recipient);
  message.SetHeader("Queued", IsoTime(std::time(nullptr)));
  message.Text = text + "\n";
  const std::string bytes = FormatMessage(message);
  if (bytes.size() > kMaxMessageFile) return Refuse("refused: the message is longer than 64 KiB");

  struct stat folder{};
  if (::stat(spool.Outgoing().c_str(), &folder) != 0) {
    // A spool of the caller's own, made on first use.
    if (std::string reason = MakeFolders(spool); !reason.empty()) {
      std::cerr << "ostrel-queue: " << reason << std::endl;
      return 1;
    }
  }
  const std::string id = NewId();
  std::string reason = WriteDurably(spool.Outgoing(), ".add-" + id, bytes);
  if (!reason.empty()) {
    const int code = errno;
    std::cerr << "ostrel-queue: " << reason << std::endl;
    if (code == EACCES || code == EPERM) {
      const std::string group = GroupOf(spool.Outgoing());
      std::cerr << "ostrel-queue: only members of the group '" << group << "' may queue in "
                << spool.Outgoing() << ": join it (adduser $USER " << group
                << ") and log in again" << std::endl;
    }
    return 1;
  }
  const auto name = MoveInto(spool.Outgoing(), ".add-" + id, spool.Outgoing(), id);
  if (!name) {
    std::cerr << "ostrel-queue: cannot queue in " << spool.Outgoing() << ": " << SystemText(errno) << std::endl;
    ::unlink((spool.Outgoing() + "/.add-" + id).c_str());
    return 1;
  }
  std::cout << *name << std::endl;
  return 0;
}

int ShowStatus(const TSpool& spool, bool json) {
  struct stat root{};
  if (::stat(spool.Root.c_str(), &root) != 0) {
    std::cerr << "ostrel-queue: no spool at " << spool.Root << ": " << SystemText(errno) << std::endl;
    return 1;
  }
  const auto all = Collect(spool);
  int queued = 0, sent = 0, failed = 0, unknown = 0;
  std::optional<std::time_t> oldest;
  for (const auto& entry : all) {
    if (entry.State == "queued") {
      ++queued;
      const auto changed = ChangedAt(spool.Outgoing() + "/" + entry.Id);
      if (changed && (!oldest || *changed < *oldest)) oldest = changed;
    }
    sent += entry.State == "sent";
    failed += entry.State == "failed";
    unknown += entry.State == "unknown";
  }
  const long age = oldest ? static_cast<long>(std::time(nullptr) - *oldest) : -1;
  std::vector<TClaimInfo> claims;
  for (const auto& name : Names(spool.Work())) {
    TClaimInfo claim = TClaim::Describe(spool, name);
    if (!claim.Id.empty()) claims.push_back(std::move(claim));
  }
  // Every text escaped first: the names and headers are anybody's bytes, and
  // the JSON is valid UTF-8 whatever they hold.
  if (json) {
    nlohmann::ordered_json status;
    status["queued"] = queued;
    status["oldest_queued_age"] = oldest ? nlohmann::ordered_json(age) : nlohmann::ordered_json(nullptr);
    status["sending"] = nlohmann::ordered_json::array();
    for (const auto& claim : claims) {
      status["sending"].push_back({{"id", HeaderValue(claim.Id)},
                                   {"modem", HeaderValue(claim.Modem)},
                                   {"since", HeaderValue(claim.Since)},
                                   {"worker", HeaderValue(claim.Worker)}});
    }
    status["sent"] = sent;
    status["failed"] = failed;
    status["unknown"] = unknown;
    std::cout << status.dump() << "\n";
    return 0;
  }
  std::cout << "queued:  " << queued;
  if (oldest) std::cout << " (oldest " << age << " s)";
  std::cout << "\nsending: " << claims.size() << "\n";
  for (const auto& claim : claims) {
    std::cout << "  " << HeaderValue(claim.Id) << " on " << HeaderValue(claim.Modem) << " since "
              << HeaderValue(claim.Since) << " (worker " << HeaderValue(claim.Worker) << ")\n";
  }
  std::cout << "sent:    " << sent << "\nfailed:  " << failed << "\nunknown: " << unknown << "\n";
  return 0;
}

int ListMessages(const TSpool& spool, const std::string& state) {
  static const std::vector<std::string> kStates = {"queued", "sending", "sent", "failed", "unknown"};
  if (!state.empty() && std::find(kStates.begin(), kStates.end(), state) == kStates.end()) {
    std::cerr << "ostrel-queue: no state '" << state << "' (queued, sending, sent, failed, unknown)\n";
    return 2;
  }
  for (const auto& entry : Collect(spool)) {
    if (!state.empty() && entry.State != state) continue;
    std::cout << entry.State << '\t' << HeaderValue(entry.Id) << '\t' << HeaderValue(entry.Recipient) << '\t'
              << HeaderValue(entry.Date) << '\n';
  }
  return 0;
}

int RetryMessage(const TSpool& spool, const std::string& id) {
  if (id.empty() || id[0] == '.' || id.find('/') != std::string::npos) {
    std::cerr << "ostrel-queue: no message '" << HeaderValue(id) << "'\n";
    return 2;
  }
  const TEntry entry = ReadEntry(spool.Failed(), id);
  if (!entry.Bytes) {
    std::cerr << "ostrel-queue: no failed message " << HeaderValue(id) << ": " << entry.Reason << std::endl;
    return 1;
  }
  TParsed parsed = ParseMessage(*entry.Bytes);
  if (!parsed.Message) {
    std::cerr << "ostrel-queue: " << HeaderValue(id) << " cannot be sent: " << parsed.Reason << std::endl;
    return 1;
  }
  for (const char* name : kFilingHeaders) parsed.Message->RemoveHeader(name);
  // Cleaned where it is first, then moved: a crash leaves it in one folder.
  const std::string draft = ".retry-" + id;
  ::unlink((spool.Failed() + "/" + draft).c_str());
  std::string reason = WriteDurably(spool.Failed(), draft, FormatMessage(*parsed.Message));
  if (reason.empty() && ::rename((spool.Failed() + "/" + draft).c_str(), (spool.Failed() + "/" + id).c_str()) != 0) {
    reason = "cannot rewrite " + spool.Failed() + "/" + id + ": " + SystemText(errno);
  }
  if (!reason.empty()) {
    std::cerr << "ostrel-queue: " << reason << std::endl;
    return 1;
  }
  SyncFolder(spool.Failed());
  const auto name = MoveInto(spool.Failed(), id, spool.Outgoing(), id);
  if (!name) {
    std::cerr << "ostrel-queue: cannot queue " << HeaderValue(id) << ": " << SystemText(errno) << std::endl;
    return 1;
  }
  std::cout << *name << std::endl;
  return 0;
}

}  // namespace queue
