#pragma once
// The files the program leaves its outcome in, and their deletion.
//
// Only regular files are written or deleted. Each name is looked at from the
// descriptor of the folder that holds it, so what is checked is what is used:
// - a symbolic link is followed (and the links it leads to), except that in
//   a sticky folder only a link of the caller's own or of the folder's owner
//   is: a log folder that a group may write is sticky without being
//   world-writable, and there the kernel follows anybody's link. The package
//   links the log and the trace beside the program to files kept elsewhere;
// - no file is created through a link: a link to a missing file is a file
//   that cannot be written;
// - deleting removes the name itself, a link as a link.
// Opening never waits, so a FIFO, a device or a folder of that name is just a
// file that cannot be written. Paths are the program's text (PathToSystem).

#include <string>
#include <string_view>

#include "platform/system/diagnostics.h"

/// How a file that does not exist yet is made.
enum class TNewFile {
  nfPrivate,  // the mode the umask leaves of 0666, as the C library makes files
  nfShared,   // the folder's group and 0660, so the next user of the group can append
};

/// What became of a write.
struct TFileWrite {
  bool written = false;
  TDiagnostic reason;  // why not: the system's reason or the rule that refused
};

/// Writes all of `text` to the descriptor `fd`, retrying an interrupted
/// write; false when a write fails or writes nothing.
bool WriteAll(int fd, std::string_view text);

/// Creates the file `path` names, or empties it when it exists, and writes
/// `text`; stops at the first step that fails.
TFileWrite RewriteFile(const std::string& path, std::string_view text,
                       TNewFile made = TNewFile::nfPrivate);

/// Appends `text` in one write to the file `path` names, creating it when it
/// does not exist; stops at the first step that fails.
TFileWrite AppendFile(const std::string& path, std::string_view text,
                      TNewFile made = TNewFile::nfPrivate);

/// Replaces the file `path` names with one that holds `text`, whole or not
/// at all: a new file beside it (mode 0600) is written, flushed and renamed
/// over the name, which it replaces as it is (a link as a link, never what
/// it points to). A name that holds a folder is not replaced.
TFileWrite ReplaceFile(const std::string& path, std::string_view text);

/// Removes the name `path` when it is a regular file or a symbolic link (the
/// link itself, never what it points to). A folder, a FIFO or a device is
/// left as it is. False when nothing was removed.
bool DeleteFile(const std::string& path);
