#pragma once
// The spool on disk: one folder per state, and the few file operations that
// change a message's state, each durable before the next step.
//
//   outgoing/   queued (any program may drop a file here)
//   sent/       sent, with the call's result
//   failed/     not sent, or not known to be sent ("Outcome: unknown")
//   work/       the workers' claims, one folder each (see claim.h)
//   workers/    what each worker says of itself (see worker_state.h)

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace queue {

struct TSpool {
  std::string Root;
  std::string Outgoing() const { return Root + "/outgoing"; }
  std::string Sent() const { return Root + "/sent"; }
  std::string Failed() const { return Root + "/failed"; }
  std::string Work() const { return Root + "/work"; }
  std::string Workers() const { return Root + "/workers"; }
};

/// The spool folder: `option` when given, else $OSTREL_SPOOL, else /var/spool/ostrel.
TSpool SpoolAt(const std::string& option);

/// Makes the state folders that are missing (outgoing/ 3770, sent/ and failed/
/// 2750, work/ and workers/ 2750); the reason on failure, else "".
std::string MakeFolders(const TSpool& spool);

/// The names in `folder` that do not begin with ".", sorted.
std::vector<std::string> Names(const std::string& folder);

/// Writes `bytes` to a new file `folder`/`name` (mode `mode`), flushed to disk.
/// The reason on failure, else "".
std::string WriteDurably(const std::string& folder, const std::string& name,
                         const std::string& bytes, unsigned mode = 0640);

/// Renames `from_folder`/`from_name` into `to_folder` under `id`, never over an
/// existing name: a taken name gets another ("-2" to "-9" added, then random
/// hex digits that nobody can take ahead), so that no name another user made
/// holds a message back. Flushes both folders. The name it got, or nothing
/// (errno set).
std::optional<std::string> MoveInto(const std::string& from_folder, const std::string& from_name,
                                    const std::string& to_folder, const std::string& id);

/// Flushes a folder's entries to disk.
bool SyncFolder(const std::string& folder);

/// The bytes of the message file `folder`/`name`, or why it cannot be one: it
/// is taken only when it is a regular file with a single name (unless
/// `single_name` is false: a file of the worker's own), at most 64 KiB, and is
/// never followed through a symbolic link or opened when it is a FIFO or a
/// device.
struct TEntry {
  std::optional<std::string> Bytes;
  std::string Reason;
};
TEntry ReadEntry(const std::string& folder, const std::string& name, bool single_name = true);

/// ISO 8601 local time with its offset: 2025-06-12T14:30:05+02:00.
std::string IsoTime(std::time_t when);
/// The instant an IsoTime text (or one ending in "Z") stands for.
std::optional<std::time_t> ParseIsoTime(const std::string& text);

/// A new message id: the date and time, then random hex digits.
std::string NewId();

/// `count` random bytes as hex digits.
std::string RandomHex(size_t count);

/// Removes every entry of the folder (not following links), then the folder.
void RemoveFolder(const std::string& folder);

/// The system's text for errno `code`.
std::string SystemText(int code);

}  // namespace queue
