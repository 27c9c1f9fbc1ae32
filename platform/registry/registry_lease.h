#pragma once
// Leases beside the registry store (registry.reg.lease.XXXXXX): the texts
// that running programs have claimed, each file locked by its program, and
// the notes they made on them. They are looked at and taken under a
// transaction on the store, so that no other program takes one meanwhile.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry/registry.h"

/// A claim that a running program holds on a text, beside the store and never
/// in it: the prepaid token a call is using, which no other call may choose
/// meanwhile. It lasts until the object is destroyed or its process ends,
/// however it ends, so a killed program blocks nothing. Any text can be
/// claimed: a lease is a file of a name of its own that holds the text.
///
/// A note makes the claim outlive its program: what the program did with the
/// text (the token was spent), kept on disk before anything can stop it, so
/// that a later program takes the lease over (LeftRegistryLeases) and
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
  friend std::unique_ptr<TRegistryLease> TakeRegistryLease(
      const TRegIniFile::TTransaction& transaction, const std::string& text);
  friend std::vector<std::unique_ptr<TRegistryLease>> LeftRegistryLeases(
      const TRegIniFile::TTransaction& transaction);
  TRegistryLease(std::string path, int fd, std::string text, std::optional<std::string> note)
      : path_(std::move(path)), fd_(fd), text_(std::move(text)), note_(std::move(note)) {}

  std::string path_;
  int fd_;
  std::string text_;
  std::optional<std::string> note_;
  bool torn_ = false;     // a note cut short is still in the file
  bool settled_ = false;  // the file is gone
};

/// Claims `text` for as long as the lease lives: a new file beside the store
/// (0600) that holds the text and that this process keeps locked (flock).
/// Raises ERegistryException when it cannot be made.
std::unique_ptr<TRegistryLease> TakeRegistryLease(const TRegIniFile::TTransaction& transaction,
                                                  const std::string& text);

/// The texts that running programs (this one included) hold leases on, and
/// those of leases left with a note, one entry per lease; only the caller's
/// own files count. A lease file that nobody holds and that has no note was
/// left by a program that ended: it is removed. Raises ERegistryException
/// when the leases cannot be looked at.
std::multiset<std::string> LeasedRegistryTexts(const TRegIniFile::TTransaction& transaction);

/// Takes over the leases that programs which ended left with a note, for
/// this program to finish what they noted and settle them; the others as
/// LeasedRegistryTexts says.
std::vector<std::unique_ptr<TRegistryLease>> LeftRegistryLeases(
    const TRegIniFile::TTransaction& transaction);

/// A wait for another program's lease to end, which a later look-up
/// (LeasedRegistryTexts) then shows. Each Next lets a little time pass,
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
