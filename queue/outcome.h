#pragma once
// What one call of the program came to, read from the files it left and the
// notifications in its trace (Windows-1252, as the program writes them).

#include <optional>
#include <string>

namespace queue {

enum class TVerdict {
  vSent,     // the program wrote its success result
  vRetry,    // not sent, and nothing of the message went out: may be tried again
  vFailed,   // not sent, and trying again cannot help
  vUnknown,  // the first part may have reached the server: never sent again by itself
};

struct TCallFiles {
  std::optional<std::string> Success;  // the success file's bytes, when it exists
  std::optional<std::string> Failure;  // the failure file's bytes, when it exists
  std::optional<std::string> Trace;
  std::string StandardError;           // UTF-8 diagnostics of the call
  std::optional<int> ExitCode;         // known when the caller saw the program end
};

struct TCallOutcome {
  TVerdict Verdict;
  std::string Result;  // the result line, UTF-8; "" when there is none
  std::string Cause;   // the failure notification and the diagnostics, one line
};

TCallOutcome JudgeCall(const TCallFiles& files);

/// The texts of the program's trace that the queue relies on.
inline constexpr char kFirstPartNotification[] = "Envoi du d\xE9" "but du message...";
inline constexpr char kNoMessageNotification[] = "ERREUR: Vous n'avez pas indiqu\xE9 de message";
inline constexpr char kNoRecipientNotification[] = "ERREUR: Vous n'avez pas indiqu\xE9 de destinataire";
inline constexpr char kFailurePrefix[] = "ERREUR: ";

}  // namespace queue
