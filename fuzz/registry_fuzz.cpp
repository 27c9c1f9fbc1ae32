// The registry store's reader and writer on any text: the reader never
// fails but by refusing, whatever it accepts the writer gives back as a text
// that reads as the same document and writes as the same text, and a value
// the program writes into the store reads back the same, line ends and all,
// with everything else in the store kept.
//
// Input: the store's text, then NUL, the value's name, NUL and the value's
// text (which may hold line ends and NULs of its own). A missing name or
// value is empty; the empty name is the key's default value.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/fuzz_check.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_format.h"
#include "platform/registry/registry_store.h"

namespace {

constexpr char kSection[] = "Software\\NORVALE\\NvlSms";
constexpr char kPath[] = "HKEY_CURRENT_USER\\Software\\NORVALE\\NvlSms";

bool SameValue(const TRegistryValue& a, const TRegistryValue& b) {
  return a.Kind == b.Kind && a.Name == b.Name && a.Text == b.Text && a.Lines == b.Lines;
}

bool SameKey(const TRegistryKey& a, const TRegistryKey& b) {
  if (a.Name != b.Name || a.Values.size() != b.Values.size()) return false;
  for (size_t i = 0; i < a.Values.size(); ++i) {
    if (!SameValue(a.Values[i], b.Values[i])) return false;
  }
  return true;
}

bool SameDocument(const TRegistryDocument& a, const TRegistryDocument& b) {
  if (a.Preamble != b.Preamble || a.Keys.size() != b.Keys.size()) return false;
  for (size_t i = 0; i < a.Keys.size(); ++i) {
    if (!SameKey(a.Keys[i], b.Keys[i])) return false;
  }
  return true;
}

bool IsString(const TRegistryValue& value, std::string_view name, std::string_view text) {
  return value.Kind == TRegistryValueKind::vkString && value.Name == name && value.Text == text &&
         value.Lines.empty();
}

bool IsValueNamed(const TRegistryValue& value, std::string_view name) {
  return value.Kind != TRegistryValueKind::vkComment && SameRegistryName(value.Name, name);
}

// `after` is `before` with the string value `name` set to `text`: the other
// lines kept, in order; the value replaced where it stood, keeping the spelling
// of its name, or else added at the end of the key.
bool KeyWithValueSet(const TRegistryKey& before, const TRegistryKey& after, std::string_view name,
                     std::string_view text) {
  if (after.Name != before.Name || after.Values.size() < before.Values.size()) return false;
  bool replaced = false;
  for (size_t i = 0; i < before.Values.size(); ++i) {
    const TRegistryValue& old = before.Values[i];
    if (!IsValueNamed(old, name)) {
      if (!SameValue(old, after.Values[i])) return false;
      continue;
    }
    if (!IsString(after.Values[i], old.Name, text)) return false;
    replaced = true;
  }
  if (replaced) return after.Values.size() == before.Values.size();
  return after.Values.size() == before.Values.size() + 1 &&
         IsString(after.Values.back(), name, text);
}

// `after` is `before` with that value set in the program's key: every other
// key kept, in order; the program's key, or a new one at the end holding only
// that value. Built from the documents alone, not with the store's own writer.
bool DocumentWithValueSet(const TRegistryDocument& before, const TRegistryDocument& after,
                          std::string_view name, std::string_view text) {
  if (after.Preamble != before.Preamble || after.Keys.size() < before.Keys.size()) return false;
  bool found = false;
  for (size_t i = 0; i < before.Keys.size(); ++i) {
    if (!SameRegistryName(before.Keys[i].Name, kPath)) {
      if (!SameKey(before.Keys[i], after.Keys[i])) return false;
      continue;
    }
    if (!KeyWithValueSet(before.Keys[i], after.Keys[i], name, text)) return false;
    found = true;
  }
  if (found) return after.Keys.size() == before.Keys.size();
  if (after.Keys.size() != before.Keys.size() + 1) return false;
  const TRegistryKey& added = after.Keys.back();
  return added.Name == kPath && added.Values.size() == 1 && IsString(added.Values[0], name, text);
}

void CheckRoundTrip(const TRegistryDocument& document) {
  const std::string text = FormatRegistry(document);
  const auto again = ParseRegistry(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(SameDocument(*again, document));
  FUZZ_CHECK(FormatRegistry(*again) == text);
}

// The store lives in a folder of the run's own, on a memory file system when
// there is one, so that flushing it to disk costs nothing.
const std::string& StorePath() {
  static const std::string path = [] {
    const bool shm = std::filesystem::is_directory("/dev/shm");
    std::string folder = std::string(shm ? "/dev/shm" : "/tmp") + "/ostrel-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(folder.data()) != nullptr);
    FUZZ_CHECK(setenv("HOME", folder.c_str(), 1) == 0);
    FUZZ_CHECK(setenv("XDG_CONFIG_HOME", folder.c_str(), 1) == 0);
    static const std::string removed = folder;
    atexit([] {
      std::error_code ignored;  // what is left behind is a few bytes in a temporary folder
      std::filesystem::remove_all(removed, ignored);
    });
    std::filesystem::create_directory(folder + "/ostrel");
    return RegistryStorePath();
  }();
  return path;
}

void WriteFile(const std::string& path, std::string_view text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  close(fd);
}

std::string ReadFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  char buffer[4096];
  for (ssize_t count; (count = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, count);
  close(fd);
  return text;
}

bool StorableName(std::string_view name) {
  return name.find_first_of(std::string_view("\r\n", 2)) == std::string_view::npos;
}

// The program's write through the store: refused, leaving the file as it
// was, when the store cannot be read or the name cannot be stored; otherwise
// the value reads back as written (up to its first NUL), and the store holds
// what it held with that one value set.
void CheckStoreWrite(std::string_view text, const std::optional<TRegistryDocument>& document,
                     const std::string& name, const std::string& value) {
  WriteFile(StorePath(), text);
  TRegIniFile registry("");
  bool refused = false;
  try {
    registry.WriteString(kSection, name, value);
  } catch (const ERegistryException&) {
    refused = true;
  }
  FUZZ_CHECK(refused == (!document || !StorableName(name)));
  if (refused) {
    FUZZ_CHECK(ReadFile(StorePath()) == text);
    return;
  }
  const std::string written = value.substr(0, value.find('\0'));
  FUZZ_CHECK(registry.ReadString(kSection, name, "\n missing") == written);
  const auto stored = ParseRegistry(ReadFile(StorePath()));
  FUZZ_CHECK(stored.has_value());
  FUZZ_CHECK(DocumentWithValueSet(*document, *stored, name, written));
}

// The next part of the input, up to a NUL or the end.
std::string_view Part(std::string_view& input) {
  const size_t end = input.find('\0');
  const std::string_view part = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view text = Part(input);
  const std::string name(Part(input));
  const std::string value(input);

  const auto document = ParseRegistry(text);
  if (document) CheckRoundTrip(*document);
  CheckStoreWrite(text, document, name, value);
  return 0;
}
