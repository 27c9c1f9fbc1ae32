#pragma once
// The files the program leaves its outcome in, and their deletion.
//
// Only regular files are written or deleted. A path that names a symbolic
// link reaches the link's target, and the link stays as it is: the package
// links the log and the trace beside the program to files kept elsewhere.
// Opening never waits, so a FIFO, a device or a folder of that name is just a
// file that cannot be written.

#include <string>
#include <string_view>

/// Writes all of `text` to the descriptor `fd`, retrying an interrupted
/// write; false when a write fails or writes nothing.
bool WriteAll(int fd, std::string_view text);

/// Creates the file `path` names, or empties it when it exists, and writes
/// `text`; false at the first step that fails.
bool RewriteFile(const std::string& path, std::string_view text);

/// Appends `text` in one write to the file `path` names, creating it when it
/// does not exist; false at the first step that fails.
bool AppendFile(const std::string& path, std::string_view text);

/// Deletes the regular file `path` names (through a link, the link's target:
/// the link stays). Anything else, a folder included, is left as it is.
/// False when nothing was deleted.
bool DeleteFile(const std::string& path);
