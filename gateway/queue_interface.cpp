/*
 * Puts a message into the spool's folders and reads back what lies there. Submit checks the
 * submission, formats it as one file, writes that durably under a temporary name and then moves it
 * to its final one, so a half-written message never stands under a message's name. The folder a
 * file lies in is its state: CountMessages counts names per folder, and MessageJson looks an id up
 * folder by folder.
 */
#include "gateway/queue_interface.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "queue/message.h"

namespace queue {

// Refusal means the message itself is at fault and nothing was written; SpoolError means the
// message passed but could not be stored. Id is set only on success.
TSubmitted Submit(const TSpool& spool, const TSubmission& submission) {
  TSubmitted result;
  if (std::string refusal = RecipientRefusal(submission.Recipient); !refusal.empty()) {
    result.Refusal = refusal + ": " + OneLine(submission.Recipient);
    return result;
  }
  const std::string text = JoinWords({submission.Text});
  if (text.empty()) {
    result.Refusal = "the message is empty";
    return result;
  }
  TMessage message;
  message.SetHeader("To", submission.Recipient);
  if (!submission.Priority.empty()) message.SetHeader("Priority", submission.Priority);
  if (!submission.Expires.empty()) message.SetHeader("Expires", submission.Expires);
  for (const auto& [name, value] : submission.Headers) message.SetHeader(name, OneLine(value));
  message.SetHeader("Queued", IsoTime(std::time(nullptr)));
  message.Text = text + "\n";
  // The limit applies to the whole formatted file, headers included, so a text slightly under it
  // can still be refused.
  const std::string bytes = FormatMessage(message);
  if (bytes.size() > kMaxMessageFile) {
    result.Refusal = "the message is longer than 64 KiB";
    return result;
  }
  if (std::string reason = MakeFolders(spool); !reason.empty()) {
    result.SpoolError = reason;
    return result;
  }
  const std::string id = NewId();
  // Source and target of the move are the same folder, so the file changes its name without being
  // copied. The leading dot marks it as unfinished, and MessageJson ignores such names.
  if (std::string reason = WriteDurably(spool.Outgoing(), ".add-" + id, bytes); !reason.empty()) {
    result.SpoolError = reason;
    return result;
  }
  const auto name = MoveInto(spool.Outgoing(), ".add-" + id, spool.Outgoing(), id);
  if (!name) {
    result.SpoolError = "cannot queue in " + spool.Outgoing() + ": " + SystemText(errno);
    return result;
  }
  // The id given out is the name the move reports, not the one proposed to it.
  result.Id = *name;
  return result;
}

std::vector<TWorkerState> ReadWorkerStates(const TSpool&) { return {}; }

TQueueCounts CountMessages(const TSpool& spool) {
  TQueueCounts counts;
  counts.Queued = static_cast<int>(Names(spool.Outgoing()).size());
  counts.Sending = static_cast<int>(Names(spool.Work()).size());
  counts.Sent = static_cast<int>(Names(spool.Sent()).size());
  counts.Failed = static_cast<int>(Names(spool.Failed()).size());
  return counts;
}

std::optional<std::string> MessageJson(const TSpool& spool, const std::string& id) {
  for (const auto& [folder, state] : {std::pair{spool.Outgoing(), "queued"}, {spool.Sent(), "sent"},
                                      {spool.Failed(), "failed"}}) {
    struct stat info{};
    // An id with a slash or a leading dot matches nothing, which keeps the lookup inside the
    // folder and hides the ".add-" files of Submit.
    if (id.find('/') == std::string::npos && id[0] != '.' && ::lstat((folder + "/" + id).c_str(), &info) == 0) {
      return std::string("{\"id\":\"") + id + "\",\"state\":\"" + state + "\"}";
    }
  }
  return std::nullopt;
}

}  // namespace queue
