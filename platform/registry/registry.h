#pragma once
// The class library's registry class, over the per-user registry store (a
// REGEDIT4 text file, see platform/registry/registry_store.h). Sections are key paths
// below the root key, such as "Software\\NORVALE\\NvlSms"; idents are value
// names. Names compare without regard to letter case.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/registry/registry_error.h"

class TRegistryLock;
enum class TFolderCreation;

enum HKEY : std::uint32_t { HKEY_CURRENT_USER = 0x80000001 };

class TRegIniFile {
 public:
  /// Keeps the store's lock for the lifetime of the object, so that a
  /// sequence of operations on `registry` (read the list, then write it back)
  /// runs as one: no other program reads or changes the store in between.
  /// Every operation takes the lock on its own otherwise. Transactions on the
  /// same object may nest. Raises ERegistryException when the lock cannot be
  /// had. Another TRegIniFile in the same process takes the lock afresh and
  /// so waits for the end of the transaction. A transaction ends before its
  /// registry object; a process forked under it shares the lock.
  class TTransaction {
   public:
    explicit TTransaction(TRegIniFile& registry);
    ~TTransaction();
    TTransaction(const TTransaction&) = delete;
    TTransaction& operator=(const TTransaction&) = delete;

    /// The store's lock that the transaction holds, for the program's own
    /// files beside the store (platform/registry/registry_lease.h).
    const TRegistryLock& Lock() const;

   private:
    TRegIniFile& registry_;
  };

  /// `file_name` is the current key below the root; empty for the root itself.
  explicit TRegIniFile(const std::string& file_name);
  ~TRegIniFile();
  TRegIniFile(const TRegIniFile&) = delete;
  TRegIniFile& operator=(const TRegIniFile&) = delete;

  HKEY RootKey() const { return root_key_; }
  void SetRootKey(HKEY root_key) { root_key_ = root_key; }

  /// The string value `ident` of key `section`; `default_value` when the
  /// store, the key or the value does not exist. Raises when the value does
  /// not hold text, and when the store exists but cannot be locked, read or
  /// parsed: a store whose content is unknown must not read as empty.
  std::string ReadString(const std::string& section, const std::string& ident,
                         const std::string& default_value);

  /// Stores `value` as the string value `ident` of key `section`, creating the
  /// key and replacing the old value. The text ends at its first NUL, as a
  /// string value does; it may hold line breaks. Raises when it cannot be
  /// written: the store cannot be read or parsed, a name holds a line break
  /// or NUL, or the system refuses.
  void WriteString(const std::string& section, const std::string& ident, const std::string& value);

  /// Removes the value `ident` of key `section`; the key stays. Nothing when
  /// the key or the value does not exist. Raises as WriteString does.
  void DeleteKey(const std::string& section, const std::string& ident);

  /// Makes sure that the store can take a change: its folder exists (it is
  /// made when missing) and bytes can be written and flushed to a file in it.
  /// Raises ERegistryException, with the system's reason, when they cannot.
  void ProveWritable();

 private:
  /// The lock to work under: the transaction's, or one taken into
  /// `own_lock`; nullptr when, with fcExisting, there is no store folder.
  const TRegistryLock* Lock(std::unique_ptr<TRegistryLock>& own_lock, TFolderCreation creation);
  std::string KeyPath(const std::string& section) const;
  template <class TChange>
  void Modify(TFolderCreation creation, TChange change);

  std::string file_name_;
  HKEY root_key_ = HKEY_CURRENT_USER;
  std::unique_ptr<TRegistryLock> transaction_lock_;
  int transaction_depth_ = 0;
};
