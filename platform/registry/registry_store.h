#pragma once
// The file that holds the per-user registry: $XDG_CONFIG_HOME/ostrel/registry.reg
// (~/.config/ostrel/registry.reg without it), with an exclusive lock beside it
// (registry.reg.lock, flock) so that programs sending at once lose no token.
// The store is only read and written under that lock, and replaced whole by a
// rename, so that a crash at any moment leaves the old or the new store.
// Leases beside it are the program's own (platform/registry/registry_lease.h).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/registry/registry_format.h"
#include "platform/system/diagnostics.h"

/// A store larger than this is refused as unreadable: no token list comes
/// near it, and reading a huge file would stall the call.
inline constexpr std::size_t kRegistryStoreSizeLimit = 16 * 1024 * 1024;

enum class TFolderCreation { fcCreate, fcExisting };

/// The exclusive lock on the store, held from creation to destruction.
class TRegistryLock {
 public:
  /// Waits for the lock, handling the application's messages meanwhile.
  /// With fcCreate, creates the store's folders (0700) when missing; with
  /// fcExisting, gives nothing when the folder is missing. Raises
  /// ERegistryException when the lock cannot be had: after 10 s, or 1 s
  /// after the application was asked to close.
  static std::unique_ptr<TRegistryLock> Acquire(TFolderCreation creation);

  ~TRegistryLock();
  TRegistryLock(const TRegistryLock&) = delete;
  TRegistryLock& operator=(const TRegistryLock&) = delete;

  const std::string& StorePath() const { return store_path_; }

 private:
  TRegistryLock(std::string store_path, int fd) : store_path_(std::move(store_path)), fd_(fd) {}

  std::string store_path_;
  int fd_;
};

/// The store's path from the environment. Raises when there is no home folder.
std::string RegistryStorePath();

/// The store as read: its document (empty when there is no file), or nothing
/// and why when the file cannot be read or parsed.
struct TRegistryContent {
  std::optional<TRegistryDocument> Document;
  TDiagnostic Problem;
};

TRegistryContent ReadRegistryStore(const TRegistryLock& lock);

/// Replaces the store: a temporary file (0600) in the same folder, flushed to
/// disk, renamed over the store, then the folder flushed. Temporary files
/// that a killed writer left behind are removed first. Raises on failure,
/// leaving the old store.
void WriteRegistryStore(const TRegistryLock& lock, const TRegistryDocument& document);

/// Raises ERegistryException unless bytes can be written and flushed to a new
/// file beside the store: a full disk still lets an empty file be made.
void ProveRegistryWritable(const TRegistryLock& lock);
