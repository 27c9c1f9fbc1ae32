#pragma once
// The class library's registry class, over the per-user registry store (a
// REGEDIT4 text file, see platform/registry_store.h). Sections are key paths
// below the root key, such as "Software\\NORVALE\\NvlSms"; idents are value
// names. Names compare without regard to letter case.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry_error.h"

class TRegistryLock;
enum class TFolderCreation;

enum HKEY : std::uint32_t { HKEY_CURRENT_USER = 0x80000001 };

/// A claim that a running program holds on a text, beside the store and never
/// in it: the prepaid token a call is using, which no other call may choose
/// meanwhile. It lasts until the object is destroyed or its process ends,
/// however it ends, so a killed program blocks nothing. Any text can be
/// claimed: a lease is a file of a name of its own that holds the text.
///
/// A note makes the claim outlive its program: what the program did with the
/// text (the token was spent), kept on disk before anything can stop it, so
/// that a later program takes the lease over (TRegIniFile::LeftLeases) and
/// finishes what the note says.
class TRegistryLease {
 public:
  ~TRegistryLease();
  TRegistryLease(const TRegistryLease&) = delete;
  TRegistryLease& operator=(const TRegistryLease&) = delete;

  const std::string& Text() const { return text_; }

  /// The last note made on the lease, by this program or by the one that
  /// left it; nothing before the first and after Settle.
  const std::optional<std::string>& Note() const { return note_; }

  /// Adds a note, flushed to disk before it returns; from then on the lease
  /// outlives this object and its process, until it is settled. Raises
  /// ERegistryException when the note cannot be kept.
  void AddNote(const std::string& note);

  /// What the notes asked is done: the lease's file goes, and the claim ends
  /// with the object. Raises ERegistryException when the file cannot go.
  void Settle();

 private:
  friend std::unique_ptr<TRegistryLease> TakeRegistryLease(const TRegistryLock& lock,
                                                           const std::string& text);
  friend std::vector<std::unique_ptr<TRegistryLease>> LeftRegistryLeases(
      const TRegistryLock& lock);
  TRegistryLease(std::string path, int fd, std::string text, std::optional<std::string> note)
      : path_(std::move(path)), fd_(fd), text_(std::move(text)), note_(std::move(note)) {}

  std::string path_;
  int fd_;
  std::string text_;
  std::optional<std::string> note_;
  bool torn_ = false;     // a note cut short is still in the file
  bool settled_ = false;  // the file is gone
};

/// A wait for another program's lease to end, which a later look-up
/// (TRegIniFile::LeasedTexts) then shows. Each Next lets a little time pass,
/// handling the application's messages meanwhile, and raises
/// ERegistryException at a close request, or once `limit` ms have passed
/// since the wait began: a lease outlives its program's longest run only
/// when that program hangs.
class TRegistryLeaseWait {
 public:
  explicit TRegistryLeaseWait(std::uint32_t limit);
  void Next();

 private:
  std::uint32_t start_;
  std::uint32_t limit_;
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

  /// Claims `text` for as long as the lease lives. Within a transaction, no
  /// other program looks at the leases or takes one between LeasedTexts and
  /// Lease. Raises when the lease cannot be made.
  std::unique_ptr<TRegistryLease> Lease(const std::string& text);

  /// The texts that running programs (this one included) hold leases on, and
  /// those of leases left with a note, one entry per lease; only the caller's
  /// own files count. The other leases of programs that ended are cleared
  /// away. Raises when the leases cannot be looked at.
  std::multiset<std::string> LeasedTexts();

  /// Takes over the leases that programs which ended left with a note, for
  /// this program to finish what they noted and settle them. Within a
  /// transaction, no other program takes them meanwhile.
  std::vector<std::unique_ptr<TRegistryLease>> LeftLeases();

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
