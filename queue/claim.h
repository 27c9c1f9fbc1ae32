#pragma once
// A claim: a message a worker took out of outgoing/, in a folder of its own,
// work/PID.N/. Only this type knows what the folder holds:
//
//   claim     who holds it (worker process, modem, since, message id); locked
//             with flock by the worker and inherited by its call, so the lock
//             ends only when both have ended
//   dropped   the file as it was taken from outgoing/, until it is copied
//   message   the worker's own copy of the message, parsed once; the call, the
//             record and the filing use it, never the dropped file again
//   refused   what goes to failed/ instead, when the file taken is no message
//   begun     the attempt that the call is, written and flushed just before
//             the call starts
//   call.ini, report, ok.txt, error.txt, stderr.txt, and the log and trace
//             the call's configuration and what it left
//
// A claim whose lock is free belongs to nobody: it is filed by its call's
// report when the call ended, put back in the queue when the call had not
// begun, and filed as "Outcome: unknown" when it began and left no report.
// Its attempt is counted once however often it is filed again.

#include <optional>
#include <string>

#include "queue/clock.h"
#include "queue/message.h"
#include "queue/outcome.h"
#include "queue/spool.h"

namespace queue {

struct TFilingRules {
  int RetryDelay = 60;  // seconds before the first retry, doubled each time
  int Attempts = 5;     // calls before a passing failure becomes final
};

/// What became of a filing.
struct TFiled {
  bool Done = false;  // false: the claim is still held, to be filed again later
  std::string Id;     // the message's name where it went
  std::string Where;  // "sent", "queued again, retry in 60 s", "not filed: ..."; "" for nothing to file
  std::string State;  // once filed: sent, failed, unknown, expired, or retry (queued again after a call)
  std::string File;   // once filed: the message's path
};

/// What a claim folder says, for status and list.
struct TClaimInfo {
  std::string Worker, Modem, Since, Id;
  std::optional<TMessage> Message;
};

class TClaim {
 public:
  /// Claims `name` of outgoing/ for `modem` and makes the message its own;
  /// nothing when another worker took it first (or it is gone), and then
  /// `reason` tells a failure of the spool itself.
  static std::optional<TClaim> Take(const TSpool& spool, const std::string& name, const std::string& modem,
                                    const TClock& clock, std::string& reason);
  /// The claim folder `name` of work/ once its lock is held through `lock_fd`
  /// (from OpenLock); nothing, the descriptor closed, when the folder no
  /// longer holds that very claim (it was filed meanwhile).
  static std::optional<TClaim> Held(const TSpool& spool, const std::string& name, int lock_fd);
  /// The descriptor to lock the claim folder `name` of work/ by; -1 when it is none.
  static int OpenLock(const TSpool& spool, const std::string& name);
  /// True when the claim folder `name` is one this process made.
  static bool Ours(const std::string& name);
  static TClaimInfo Describe(const TSpool& spool, const std::string& name);
  /// Removes claim folders that dead workers left half made.
  static void RemoveStaleDrafts(const TSpool& spool);

  TClaim(TClaim&& other) noexcept;
  TClaim& operator=(TClaim&& other) noexcept;
  TClaim(const TClaim&) = delete;
  TClaim& operator=(const TClaim&) = delete;
  ~TClaim();

  const std::string& Id() const { return id_; }
  const std::string& Modem() const { return modem_; }
  /// The message; nothing when the file taken is none (filed as refused).
  const std::optional<TMessage>& Message() const { return message_; }

  /// Records that the call is about to begin and which attempt it is,
  /// flushed to disk. The reason on failure, else "".
  std::string MarkBegun(const TClock& clock);
  /// The call's working folder, its files, and the lock it inherits.
  const std::string& Folder() const { return folder_; }
  std::string ConfigurationFile() const;
  std::string ReportFile() const;
  std::string SuccessFile() const;
  std::string FailureFile() const;
  std::string StandardErrorFile() const;
  int LockFd() const { return lock_fd_; }
  /// What the call left, with what the worker saw of its end.
  TCallEnd CallEnd(std::optional<int> exit_code) const;

  /// Files the message by `outcome` (a refused file into failed/), removes the
  /// claim folder and releases the lock.
  TFiled File(const TCallOutcome& outcome, const TFilingRules& rules, const TClock& clock);
  /// Puts the message back in the queue as it was taken: its call never began.
  TFiled Undo();
  /// Files a claim by what its folder holds (see above).
  TFiled Recover(const TFilingRules& rules, const TClock& clock);
  /// Removes the claim folder and releases the lock, filing nothing: for a
  /// store that keeps its messages elsewhere, once the call's end is read.
  void Discard() { Release(); }

 private:
  TClaim(const TSpool& spool, std::string folder, std::string id, std::string modem, int lock_fd);
  // A claim folder of this process, locked, with nothing in it yet.
  static std::optional<TClaim> Make(const TSpool& spool, const std::string& id, const std::string& modem,
                                    const TClock& clock, std::string& reason);
  // Reads the file taken once and keeps its bytes, or what to file instead.
  std::string MakeOwnCopy(const TClock& clock);
  std::string Path(const char* name) const;
  bool Holds(const char* name) const;
  int Attempt() const;
  TFiled FileRefused(const TClock& clock);
  TFiled Move(const char* name, const std::string& to_folder, const std::string& where,
              const std::string& state);
  void Release();

  TSpool spool_;
  std::string folder_, id_, modem_;
  int lock_fd_ = -1;
  std::optional<TMessage> message_;
};

}  // namespace queue
