#pragma once
// The class library's registry class, over the per-user registry store (a
// REGEDIT4 text file, see platform/registry_store.h). Sections are key paths
// below the root key, such as "Software\\NORVALE\\NvlSms"; idents are value
// names. Names compare without regard to letter case.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/sysutils.h"

class TRegistryLock;
enum class TFolderCreation;

enum HKEY : std::uint32_t { HKEY_CURRENT_USER = 0x80000001 };

/// A registry failure: a key or value that cannot be written, a value of the
/// wrong type, a store that cannot be parsed and so is never overwritten.
class ERegistryException : public Exception {
 public:
  using Exception::Exception;
};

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

  /// The string value `ident` of key `section`; `default_value` when the key
  /// or the value does not exist, and when the store cannot be opened or
  /// parsed (it then holds nothing). Raises when the value exists but does
  /// not hold text.
  std::string ReadString(const std::string& section, const std::string& ident,
                         const std::string& default_value);

  /// Stores `value` as the string value `ident` of key `section`, creating the
  /// key and replacing the old value. Raises when it cannot be written: the
  /// store cannot be read or parsed, a name or the text holds a line break
  /// or NUL, or the system refuses.
  void WriteString(const std::string& section, const std::string& ident, const std::string& value);

  /// Removes the value `ident` of key `section`; the key stays. Nothing when
  /// the key or the value does not exist. Raises as WriteString does.
  void DeleteKey(const std::string& section, const std::string& ident);

 private:
  std::string KeyPath(const std::string& section) const;
  template <class TChange>
  void Modify(TFolderCreation creation, TChange change);

  std::string file_name_;
  HKEY root_key_ = HKEY_CURRENT_USER;
  std::unique_ptr<TRegistryLock> transaction_lock_;
  int transaction_depth_ = 0;
};
