/*
 * Turns a submission into a message file in outgoing/. ComposeSubmission does the checks and
 * builds the message without touching the disk, so SubmitAt reaches the spool only with a message
 * that passed. A fault of the submission comes back as Refusal, a fault of the spool as
 * SpoolError.
 */
#include "queue/submit.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>

#include "platform/system/diagnostics.h"
#include "platform/system/letter_case.h"
#include "queue/access.h"
#include "queue/message.h"
#include "queue/recipient_form.h"
#include "queue/schedule.h"
#include "sms/message_text.h"

namespace queue {

namespace {

// Headers the queue itself writes: a submission may not bring its own.
bool Reserved(const std::string& name) {
  static const char* const kReserved[] = {"to",     "queued", "priority", "expires", "retry-after",
                                          "sent",   "modem",  "attempts", "result",  "warning",
                                          "failed", "cause",  "outcome"};
  // The table is compared with the lowered name, so "Priority" and "PRIORITY" both match; a new
  // entry must be in lower case or it never matches.
  const std::string lower = LowerCase(name);
  for (const char* reserved : kReserved) {
    if (lower == reserved) return true;
  }
  return false;
}

TSubmitted Refused(std::string refusal) { return {"", {}, std::move(refusal), ""}; }

TSubmitted SpoolFailed(std::string error) { return {"", {}, "", std::move(error)}; }

}  // namespace

TSubmitted ComposeSubmission(const TSubmission& submission, std::time_t now, TMessage& message) {
  // The normalised form is what gets checked and stored; a refusal quotes the recipient as
  // written, escaped for display.
  const std::string recipient = RecipientForm(submission.Recipient);
  if (const std::string refusal = RecipientRefusal(recipient); !refusal.empty()) {
    const std::string hint = RecipientHint(submission.Recipient);
    return Refused(refusal + ": " + EscapeForDiagnostic(submission.Recipient) + (hint.empty() ? "" : " (" + hint + ")"));
  }
  const std::string text = JoinWords({submission.Text});
  if (text.empty()) return Refused(Translated("the message is empty"));
  const auto priority = ParsePriority(submission.Priority);
  if (!priority) return Refused(Translated("the priority is not high, normal or low"));
  message.SetHeader("To", recipient);
  message.SetHeader("Queued", IsoTime(now));
  // Normal priority is left unwritten: a message without the header is a normal one.
  if (*priority != TPriority::pNormal) message.SetHeader("Priority", PriorityName(*priority));
  if (!submission.Expires.empty()) {
    const auto expires = ParseExpiry(submission.Expires, now);
    if (!expires) {
      return Refused(Translated("the expiry is neither a duration (90s, 15m, 2h, 1d) nor an ISO 8601 date "
                                "with its offset"));
    }
    // An expiry equal to now counts as passed. A duration is stored as an instant: "90s" queued at
    // 14:30:00 is written as 14:31:30.
    if (*expires <= now) return Refused(Translated("the expiry has already passed"));
    message.SetHeader("Expires", IsoTime(*expires));
  }
  for (const auto& [name, value] : submission.Headers) {
    if (Reserved(name)) return Refused(Formatted(Translated("the header %s is the queue's own"), {name}));
    // Appended in the order given, so a name given twice stands twice in the bytes parsed below.
    message.Headers.emplace_back(name, value);
  }
  message.Text = text + "\n";
  // Read back as a worker will: header names, values and sizes within limits.
  const std::string bytes = FormatMessage(message);
  // The limit covers the whole file, headers included, not the text alone.
  if (bytes.size() > kMaxMessageFile) return Refused(Translated("the message is longer than 64 KiB"));
  if (const TParsed parsed = ParseMessage(bytes); !parsed.Message) return Refused(parsed.Reason);
  return {};
}

TSubmitted SubmitAt(const TSpool& spool, const TSubmission& submission, std::time_t now) {
  TMessage message;
  TSubmitted submitted = ComposeSubmission(submission, now, message);
  if (!submitted.Refusal.empty()) return submitted;
  if (std::string refusal = MembershipRefusal(spool); !refusal.empty()) return SpoolFailed(refusal);
  struct stat folder{};
  if (::stat(spool.Outgoing().c_str(), &folder) != 0) {
    // A spool of the caller's own, made on first use.
    if (std::string reason = MakeFolders(spool); !reason.empty()) return SpoolFailed(reason);
  }
  const std::string id = NewId();
  // The leading dot hides the draft: Names and the worker's event loop both skip such names, so a
  // half-written file is never claimed.
  const std::string draft = ".add-" + id;
  if (std::string reason = WriteDurably(spool.Outgoing(), draft, FormatMessage(message)); !reason.empty()) {
    // WriteDurably's reason was made from this errno.
    if (errno == EACCES || errno == EPERM) reason += "; " + GroupHint(spool.Outgoing());
    return SpoolFailed(reason);
  }
  // Within one folder this is a plain rename, which shows the finished file under its visible name
  // in one step and wakes a watching worker.
  const auto name = MoveInto(spool.Outgoing(), draft, spool.Outgoing(), id);
  if (!name) {
    // The reason is built before the unlink, which may change errno.
    const std::string reason = "cannot queue in " + spool.Outgoing() + ": " + SystemText(errno);
    ::unlink((spool.Outgoing() + "/" + draft).c_str());
    return SpoolFailed(reason);
  }
  // The name MoveInto gave, which differs from id when that was taken, for example with "-2"
  // added.
  submitted.Id = *name;
  for (const TDiagnostic& warning : WarningsForWords({submission.Text})) submitted.Warnings.push_back(warning.English);
  return submitted;
}

TSubmitted Submit(const TSpool& spool, const TSubmission& submission) {
  return SubmitAt(spool, submission, std::time(nullptr));
}

}  // namespace queue
