#pragma once
// What the registry store and the leases beside it share: names in the
// store's folder, the store's wording of a failure of the system, whole-file
// reads and writes, and the wait between two tries.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// The mode of every file made beside the store: tokens are worth money.
inline constexpr mode_t kRegistryFileMode = 0600;

/// Raises ERegistryException: `pattern` (marked with TranslatedLater, such as
/// "Registry store: cannot lock %s: %s") filled with `path` and the system's
/// text for `error`.
[[noreturn]] void RaiseRegistrySystemError(const char* pattern, const std::string& path,
                                           int error);

/// The folder part of `path`, before its last "/", and the name after it.
std::string FolderOf(const std::string& path);
std::string BaseNameOf(const std::string& path);

/// Flushes a folder's entries (a created or renamed file) to disk; raises
/// when it cannot.
void SyncFolder(const std::string& folder);

/// Writes all of `text` to `fd`, the file `path`; raises when it cannot.
void WriteAllOrRaise(int fd, const std::string& text, const std::string& path);

/// The text of the file `fd`, nothing (with errno) when it cannot be read.
/// Reading stops once the text is beyond `limit`: the file may have grown
/// since its size was checked.
std::optional<std::string> ReadUpTo(int fd, std::size_t limit);

/// The names of the folder's entries that begin with `prefix`; nothing, with
/// errno, when the folder cannot be read.
std::optional<std::vector<std::string>> EntriesBeginningWith(const std::string& folder,
                                                             const std::string& prefix);

/// Lets time pass between two tries: on the main thread the application's
/// messages are handled meanwhile, as in every wait of the program, so a
/// close request is seen and the window stays alive.
void WaitBeforeRetry(uint32_t milliseconds);
