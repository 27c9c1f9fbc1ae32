/*
 * Maps a section and value name to a full key path and works on the store's whole document under
 * the store's lock. A read parses the store and looks the value up; a change goes through Modify,
 * which parses, edits the document in memory and writes it back. Operations borrow the lock of a
 * running transaction or take one of their own. Nested transactions share that one lock through a
 * depth count kept in the registry object.
 */
#include "platform/registry/registry.h"

#include <string_view>

#include "platform/registry/registry_store.h"
#include "platform/system/diagnostics.h"

namespace {

std::string RootKeyName(HKEY root_key) {
  if (root_key == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  throw ERegistryException(TranslatedInBoth("Registry: unknown root key"));
}

// Appends the key path `part` to `path`, without its leading and trailing "\".
void AppendKeyPath(std::string& path, std::string_view part) {
  while (!part.empty() && part.front() == '\\') part.remove_prefix(1);
  while (!part.empty() && part.back() == '\\') part.remove_suffix(1);
  if (!part.empty()) path.append("\\").append(part);
}

// A line break would end the line that holds a name in the store, and a
// name ends at a NUL: neither can be stored in a name. `refusal` is marked
// with TranslatedLater.
void CheckStorable(const char* refusal, std::string_view text) {
  // The length 3 is given because the literal holds a NUL: without it the view would stop after
  // "\r\n" and NULs would pass.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return;
  throw ERegistryException(TranslatedInBoth(refusal));
}

void CheckKeyPath(const std::string& path) {
  CheckStorable(TranslatedLater("Registry: a key name cannot hold a line break or NUL"), path);
  // KeyPath strips the backslashes around each part, so a doubled one can only come from inside a
  // part, as in "A\\B" with two real backslashes.
  if (path.find("\\\\") != std::string::npos) {
    throw ERegistryException(InBothLanguages(
        [&] { return Formatted(Translated("Registry: the key name %s has an empty part"), {path}); }));
  }
}

}  // namespace

TRegIniFile::TTransaction::TTransaction(TRegIniFile& registry) : registry_(registry) {
  // Only the outermost transaction acquires the lock. If that throws, the depth is still 0 and a
  // later transaction starts afresh.
  if (registry_.transaction_depth_ == 0) {
    registry_.transaction_lock_ = TRegistryLock::Acquire(TFolderCreation::fcCreate);
  }
  ++registry_.transaction_depth_;
}

TRegIniFile::TTransaction::~TTransaction() {
  if (--registry_.transaction_depth_ == 0) registry_.transaction_lock_.reset();
}

const TRegistryLock& TRegIniFile::TTransaction::Lock() const {
  return *registry_.transaction_lock_;
}

TRegIniFile::TRegIniFile(const std::string& file_name) : file_name_(file_name) {}

TRegIniFile::~TRegIniFile() = default;

// `own_lock` belongs to the caller and must outlive the use of the returned pointer. Inside a
// transaction it stays empty, so the caller's return does not release the shared lock.
const TRegistryLock* TRegIniFile::Lock(std::unique_ptr<TRegistryLock>& own_lock,
                                       TFolderCreation creation) {
  if (transaction_lock_) return transaction_lock_.get();
  own_lock = TRegistryLock::Acquire(creation);
  return own_lock.get();
}

// With an empty file name and section "\Software\App\" the result is
// "HKEY_CURRENT_USER\Software\App": empty parts add nothing.
std::string TRegIniFile::KeyPath(const std::string& section) const {
  std::string path = RootKeyName(root_key_);
  AppendKeyPath(path, file_name_);
  AppendKeyPath(path, section);
  return path;
}

std::string TRegIniFile::ReadString(const std::string& section, const std::string& ident,
                                    const std::string& default_value) {
  const std::string path = KeyPath(section);
  std::unique_ptr<TRegistryLock> own_lock;
  const TRegistryLock* lock = Lock(own_lock, TFolderCreation::fcExisting);
  if (!lock) return default_value;  // no store folder: no store
  TRegistryContent content = ReadRegistryStore(*lock);
  if (!content.Document) {
    throw ERegistryException(InBothLanguages(
        [&] { return Formatted(Translated("Registry: %s"), {InThisLanguage(content.Problem)}); }));
  }
  TRegistryKey* key = FindRegistryKey(*content.Document, path);
  TRegistryValue* value = key ? FindRegistryValue(*key, ident) : nullptr;
  if (!value) return default_value;
  if (value->Kind != TRegistryValueKind::vkString) {
    throw ERegistryException(InBothLanguages([&] {
      return Formatted(Translated("Registry: %s: the value \"%s\" of %s does not hold text"),
                       {lock->StorePath(), ident, path});
    }));
  }
  return value->Text;
}

// Reading, changing and writing happen under one lock, so a change by another program cannot fall
// in between and be lost. `change` edits the document and tells whether there is anything to
// write; on false the store file is not rewritten.
template <class TChange>
void TRegIniFile::Modify(TFolderCreation creation, TChange change) {
  std::unique_ptr<TRegistryLock> own_lock;
  const TRegistryLock* lock = Lock(own_lock, creation);
  if (!lock) return;  // no store folder: no store, nothing to change
  TRegistryContent content = ReadRegistryStore(*lock);
  if (!content.Document) {
    throw ERegistryException(InBothLanguages([&] {
      return Formatted(Translated("Registry: %s; it is left as it is"),
                       {InThisLanguage(content.Problem)});
    }));
  }
  if (change(*content.Document)) WriteRegistryStore(*lock, *content.Document);
}

void TRegIniFile::WriteString(const std::string& section, const std::string& ident,
                              const std::string& value) {
  const std::string path = KeyPath(section);
  // Names are checked before Modify, so a refused one neither creates the store's folder nor takes
  // the lock.
  CheckKeyPath(path);
  CheckStorable(TranslatedLater("Registry: a value name cannot hold a line break or NUL"), ident);
  Modify(TFolderCreation::fcCreate, [&](TRegistryDocument& document) {
    SetRegistryString(document, path, ident, value);
    return true;
  });
}

void TRegIniFile::DeleteKey(const std::string& section, const std::string& ident) {
  const std::string path = KeyPath(section);
  // With fcExisting a deletion never creates the folder, and a value that is not found causes no
  // write.
  Modify(TFolderCreation::fcExisting, [&](TRegistryDocument& document) {
    return DeleteRegistryValue(document, path, ident);
  });
}

void TRegIniFile::ProveWritable() {
  std::unique_ptr<TRegistryLock> own_lock;
  ProveRegistryWritable(*Lock(own_lock, TFolderCreation::fcCreate));
}
