#include "platform/classlib/inifiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/classlib/sysutils.h"
#include "platform/system/diagnostics.h"
#include "platform/system/file_descriptor.h"
#include "platform/system/text.h"

namespace {

constexpr std::size_t kMaxValueLength = 2047;

// A configuration file holds a few short lines. Reading stops after this many
// bytes so that an enormous file cannot fill the memory; the rest, and the
// line that the limit cuts, are ignored.
constexpr std::size_t kMaxFileSize = 1024 * 1024;

// The head of a regular file, up to kMaxFileSize bytes and whole lines;
// nothing when it cannot be opened or read, and `unread` says why. O_NONBLOCK
// keeps the open of a FIFO from waiting for a writer; such a file is then
// refused as not regular.
std::optional<std::string> ReadHead(const std::string& file_name, TDiagnostic& unread) {
  const auto refuse = [&unread](TDiagnostic why) -> std::optional<std::string> {
    unread = std::move(why);
    return std::nullopt;
  };
  const TFileDescriptor file(
      open(PathToSystem(file_name).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.Get() < 0) return refuse(SystemReasonInBoth(errno));
  struct stat status {};
  if (fstat(file.Get(), &status) != 0) return refuse(SystemReasonInBoth(errno));
  // A folder opens, and would fail at the first read.
  if (S_ISDIR(status.st_mode)) return refuse(SystemReasonInBoth(EISDIR));
  if (!S_ISREG(status.st_mode)) return refuse(TranslatedInBoth("not a regular file"));

  std::string text;
  char buffer[64 * 1024];
  while (text.size() <= kMaxFileSize) {
    const ssize_t count = read(file.Get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return refuse(SystemReasonInBoth(errno));
    if (count == 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  const std::size_t last_line_end = text.rfind('\n', kMaxFileSize - 1);
  text.resize(last_line_end == std::string::npos ? 0 : last_line_end + 1);
  return text;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == value.back() &&
      (value.front() == '"' || value.front() == '\'')) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

TIniFile::TIniFile(const std::string& file_name) : file_name_(file_name) {
  // A file that cannot be read gives every key its default, as on Windows.
  if (const std::optional<std::string> text = ReadHead(file_name, unread_)) Parse(*text);
}

void TIniFile::Parse(const std::string& text) {
  TKeys* section = nullptr;  // null outside a section, or in a repeated one
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = Trim(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);

    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) {
        section = nullptr;
        continue;
      }
      const auto [entry, is_new] = sections_.try_emplace(LowerCase(Trim(line.substr(1, close - 1))));
      section = is_new ? &entry->second : nullptr;
      continue;
    }
    const std::size_t equals = line.find('=');
    if (section == nullptr || equals == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, equals));
    if (key.empty()) continue;
    const std::string_view value = Unquote(Trim(line.substr(equals + 1)));
    section->try_emplace(LowerCase(key), value.substr(0, kMaxValueLength));
  }
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& default_value) const {
  const auto keys = sections_.find(LowerCase(section));
  if (keys == sections_.end()) return default_value;
  const auto value = keys->second.find(LowerCase(key));
  if (value == keys->second.end()) return default_value;
  return value->second;
}
