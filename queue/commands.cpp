#include "queue/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/system/diagnostics.h"
#include "platform/system/text.h"
#include "queue/access.h"
#include "queue/census.h"
#include "queue/message.h"
#include "queue/schedule.h"
#include "queue/submit.h"
#include "queue/worker_state.h"
#include "sms/message_text.h"

namespace queue {

namespace {

using json = nlohmann::ordered_json;

int Refuse(const std::string& reason) {
  std::cerr << "ostrel-queue: " << reason << std::endl;
  return 2;
}

int Fail(const std::string& reason) {
  std::cerr << "ostrel-queue: " << reason << std::endl;
  return 1;
}

// Nothing means a read error, with errno still set for the caller's message; end of input gives
// what was read, possibly an empty string.
std::optional<std::string> ReadStandardInput() {
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
    // A signal that interrupts the read is no error, so the read is tried again.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return text;
    text.append(chunk, static_cast<size_t>(count));
    // Reading stops once the limit is passed, so endless input cannot fill the memory: the text
    // holds at most 8192 bytes more than kMaxMessageFile.
    if (text.size() > kMaxMessageFile) return text;
  }
}


std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json WorkerJson(const TWorkerState& state) {
  return {{"device", state.Device},         {"state", state.State},
          {"ready", state.Ready()},         {"since", state.Since},
          {"message", state.MessageId},     {"last_error", state.LastError},
          {"until", state.Until},           {"pid", state.Pid},
          {"started", state.Started},       {"failures_in_a_row", state.FailuresInARow},
          {"sent", state.Sent},             {"failed", state.Failed},
          {"unknown", state.Unknown},       {"expired", state.Expired},
          {"retried", state.Retried}};
}

// A worker's line: its device, then what it does.
std::string WorkerLine(const TWorkerState& state) {
  std::string line = HeaderValue(state.Device) + "  ";
  if (state.State == "sending") {
    line += "sending " + state.MessageId + " since " + state.Since;
  } else if (state.State == "device-missing") {
    line += "device missing since " + state.Since;
  } else if (state.State == "resting") {
    line += "resting until " + state.Until + " after " + std::to_string(state.FailuresInARow) + " failures";
  } else {
    line += state.State + " since " + state.Since;
  }
  line += " (sent " + std::to_string(state.Sent) + ", failed " + std::to_string(state.Failed + state.Unknown +
                                                                                  state.Expired) +
          ", retried " + std::to_string(state.Retried) + ")";
  if (!state.LastError.empty()) line += "; last error: " + state.LastError;
  return line;
}

std::string Dash(const std::string& text) { return text.empty() ? "-" : HeaderValue(text); }

}  // namespace

int AddMessage(const TSpool& spool, const TAddOptions& options, const std::string& recipient,
               const std::vector<std::string>& words) {
  return AddMessageWith([&](const TSubmission& submission) { return Submit(spool, submission); }, options, recipient,
                        words);
}

int AddMessageWith(const std::function<TSubmitted(const TSubmission&)>& submit, const TAddOptions& options,
                   const std::string& recipient, const std::vector<std::string>& words) {
  TSubmission submission{AsUtf8(recipient), "", options.Priority, options.Expires, {}};
  if (words.size() == 1 && words[0] == "-") {
    const auto input = ReadStandardInput();
    if (!input) {
      const std::string reason = SystemText(errno);
      return Refuse(Formatted(Translated("cannot read the text from standard input: %s"), {reason}));
    }
    submission.Text = AsUtf8(*input);
  } else {
    std::vector<std::string> utf8;
    for (const auto& word : words) utf8.push_back(AsUtf8(word));
    submission.Text = JoinWords(utf8);
  }
  const TSubmitted submitted = submit(submission);
  if (!submitted.Refusal.empty()) return Refuse(Formatted(Translated("refused: %s"), {submitted.Refusal}));
  if (!submitted.SpoolError.empty()) return Fail(submitted.SpoolError);
  // Queued all the same; the same warnings in the user's language.
  if (!submitted.Warnings.empty()) {
    for (const TDiagnostic& warning : WarningsForWords({submission.Text})) {
      std::cerr << "ostrel-queue: " << warning.Local << std::endl;
    }
  }
  std::cout << submitted.Id << std::endl;
  return 0;
}

int ShowStatus(const TSpool& spool, bool json_form) {
  TFolderStore folder(spool);
  return ShowStatus(folder, json_form);
}

int ShowStatus(TStoreReader& store, bool json_form) {
  if (std::string reason = store.Unreadable(); !reason.empty()) return Fail(reason);
  const auto all = store.Messages();
  const TQueueCounts counts = CountOf(all, std::time(nullptr));
  const auto workers = store.Workers();
  if (json_form) {
    json sending = json::array(), waiting = json::array(), states = json::array();
    for (const auto& listed : all) {
      if (listed.State == "sending") {
        sending.push_back({{"id", listed.Id}, {"modem", listed.Modem}, {"since", listed.Filed}});
      }
      if (listed.State == "queued" && !listed.NextTry.empty()) {
        waiting.push_back({{"id", listed.Id},
                           {"next_try", listed.NextTry},
                           {"attempts", listed.Message.Header("Attempts").value_or("")}});
      }
    }
    for (const auto& worker : workers) states.push_back(WorkerJson(worker));
    const json status = {{"queued", counts.Queued},
                         {"oldest_queued_age", counts.OldestQueuedSeconds < 0 ? json(nullptr)
                                                                              : json(counts.OldestQueuedSeconds)},
                         {"waiting_retry", waiting},
                         {"sending", sending},
                         {"sent", counts.Sent},
                         {"failed", counts.Failed},
                         {"unknown", counts.Unknown},
                         {"expired", counts.Expired},
                         {"workers", states}};
    std::cout << Dump(status) << "\n";
    return 0;
  }
  std::cout << "queued:  " << counts.Queued;
  if (counts.OldestQueuedSeconds >= 0) std::cout << " (oldest " << counts.OldestQueuedSeconds << " s)";
  std::cout << "\n";
  for (const auto& listed : all) {
    if (listed.State != "queued" || listed.NextTry.empty()) continue;
    std::cout << "  " << HeaderValue(listed.Id) << " waits for its retry at " << HeaderValue(listed.NextTry)
              << " (attempts so far: " << Dash(listed.Message.Header("Attempts").value_or("")) << ")\n";
  }
  std::cout << "sending: " << counts.Sending << "\n";
  for (const auto& listed : all) {
    if (listed.State != "sending") continue;
    std::cout << "  " << HeaderValue(listed.Id) << " on " << HeaderValue(listed.Modem) << " since "
              << HeaderValue(listed.Filed) << "\n";
  }
  std::cout << "sent:    " << counts.Sent << "\nfailed:  " << counts.Failed << "\nunknown: " << counts.Unknown
            << "\nexpired: " << counts.Expired << "\nworkers: " << workers.size() << "\n";
  for (const auto& worker : workers) std::cout << "  " << WorkerLine(worker) << "\n";
  return 0;
}

int ListMessages(const TSpool& spool, const std::string& state, bool json_form) {
  TFolderStore folder(spool);
  return ListMessages(folder, state, json_form);
}

int ListMessages(TStoreReader& store, const std::string& state, bool json_form) {
  const auto& states = MessageStates();
  if (!state.empty() && std::find(states.begin(), states.end(), state) == states.end()) {
    return Refuse(Formatted(Translated("no state '%s' (queued, sending, sent, failed, unknown, expired)"),
                            {EscapeForDiagnostic(state)}));
  }
  if (std::string reason = store.Unreadable(); !reason.empty()) return Fail(reason);
  std::vector<std::vector<std::string>> rows;
  std::string array;
  for (const auto& listed : store.Messages()) {
    if (!state.empty() && listed.State != state) continue;
    if (json_form) {
      array += (array.empty() ? "" : ",") + ListedJson(listed);
      continue;
    }
    rows.push_back({listed.State, Dash(listed.Id), Dash(listed.Message.Recipient()),
                    PriorityName(ScheduleOf(listed.Message).Priority), Dash(listed.Queued),
                    Dash(listed.State == "queued" ? listed.NextTry : listed.Filed)});
  }
  if (json_form) {
    std::cout << "[" << array << "]\n";
    return 0;
  }
  if (!::isatty(STDOUT_FILENO)) {
    for (const auto& row : rows) {
      for (size_t i = 0; i < row.size(); ++i) std::cout << (i ? "\t" : "") << row[i];
      std::cout << "\n";
    }
    return 0;
  }
  // On a terminal: named columns, aligned.
  rows.insert(rows.begin(), {"STATE", "ID", "RECIPIENT", "PRIORITY", "QUEUED", "NEXT TRY/FILED"});
  std::vector<size_t> widths(6, 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      std::cout << row[i];
      if (i + 1 < row.size()) std::cout << std::string(widths[i] - row[i].size() + 2, ' ');
    }
    std::cout << "\n";
  }
  return 0;
}

int ShowMessage(const TSpool& spool, const std::string& id, bool json_form) {
  TFolderStore folder(spool);
  return ShowMessage(folder, id, json_form);
}

int ShowMessage(TStoreReader& store, const std::string& id, bool json_form) {
  if (std::string reason = store.Unreadable(); !reason.empty()) return Fail(reason);
  const auto listed = store.Find(id);
  if (!listed) return Fail(Formatted(Translated("no message %s"), {EscapeForDiagnostic(id)}));
  if (json_form) {
    std::cout << ListedJson(*listed) << "\n";
    return 0;
  }
  const TMessage& message = listed->Message;
  std::cout << "Id: " << HeaderValue(listed->Id) << "\nState: " << listed->State << "\n";
  if (listed->State == "sending") {
    std::cout << "Modem: " << HeaderValue(listed->Modem) << "\nSince: " << HeaderValue(listed->Filed) << "\n";
  }
  for (const auto& [name, value] : message.Headers) std::cout << HeaderValue(name) << ": " << HeaderValue(value) << "\n";
  std::cout << "\n";
  // The text line by line, each safe for a terminal.
  std::string_view text = message.Text;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::cout << EscapeForDiagnostic(std::string(text.substr(0, end))) << "\n";
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return 0;
}

int CheckQueue(const TSpool& spool, const TCheckLimits& limits) {
  TFolderStore folder(spool);
  return CheckQueue(folder, limits);
}

int CheckQueue(TStoreReader& store, const TCheckLimits& limits) {
  TCheckResult result;
  if (std::string reason = store.QueueUnreadable(); !reason.empty()) {
    result = UnknownQueue(reason);
  } else {
    result = JudgeQueue(CountOf(store.Messages(), std::time(nullptr)), store.Workers(), limits);
  }
  std::cout << result.Line << "\n";
  return result.Status;
}

int RetryMessage(const TSpool& spool, const std::string& id, const TRetryOptions& options) {
  if (std::string reason = MembershipRefusal(spool); !reason.empty()) return Fail(reason);
  const TEntry entry = ReadEntry(spool.Failed(), id);
  if (id.empty() || id[0] == '.' || id.find('/') != std::string::npos || !entry.Bytes) {
    return Fail(Formatted(Translated("no failed message %s: %s"),
                          {EscapeForDiagnostic(id), entry.Bytes ? "" : entry.Reason}));
  }
  TParsed parsed = ParseMessage(*entry.Bytes);
  if (!parsed.Message) {
    return Fail(Formatted(Translated("%s cannot be sent: %s"), {EscapeForDiagnostic(id), parsed.Reason}));
  }
  TMessage& message = *parsed.Message;
  const std::time_t now = std::time(nullptr);
  if (!options.Expires.empty()) {
    const auto seconds = ParseDuration(options.Expires);
    if (!seconds) return Refuse(Translated("--expires needs a duration: 90s, 15m, 2h or 1d"));
    message.SetHeader("Expires", IsoTime(now + *seconds));
  } else if (options.NoExpires) {
    message.RemoveHeader("Expires");
  } else if (message.Header("Outcome") == "expired" || Expired(ScheduleOf(message), now)) {
    return Refuse(Formatted(Translated("%s has expired: give it a new expiry (--expires DURATION) or none "
                                       "(--no-expires)"),
                            {EscapeForDiagnostic(id)}));
  }
  if (std::string refusal = RetryRefusal(spool); !refusal.empty()) return Fail(refusal);
  for (const char* name : kFilingHeaders) message.RemoveHeader(name);
  // Cleaned where it is first, then moved: a crash leaves it in one folder.
  const std::string draft = ".retry-" + id;
  ::unlink((spool.Failed() + "/" + draft).c_str());
  std::string reason = WriteDurably(spool.Failed(), draft, FormatMessage(message));
  if (reason.empty() && ::rename((spool.Failed() + "/" + draft).c_str(), (spool.Failed() + "/" + id).c_str()) != 0) {
    reason = "cannot rewrite " + spool.Failed() + "/" + id + ": " + SystemText(errno);
  }
  if (!reason.empty()) return Fail(reason);
  SyncFolder(spool.Failed());
  const auto name = MoveInto(spool.Failed(), id, spool.Outgoing(), id);
  if (!name) {
    const std::string why = SystemText(errno);
    return Fail(Formatted(Translated("cannot queue %s: %s"), {EscapeForDiagnostic(id), why}));
  }
  std::cout << *name << std::endl;
  return 0;
}

}  // namespace queue
