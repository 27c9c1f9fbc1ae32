// The INI reader on any file: every value read is one line's, at most 2047
// characters, a key either is in the file or gives the default, and a file
// reads the same with CR LF line ends as with LF.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/classlib/inifiles.h"

namespace {

// A file in memory: a memory file descriptor reached by its /proc path.
class TMemoryFile {
 public:
  TMemoryFile() : fd_(memfd_create("ostrel-ini-fuzz", MFD_CLOEXEC)) {
    FUZZ_CHECK(fd_ >= 0);
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& Path() const { return path_; }
  void Write(std::string_view text) const {
    FUZZ_CHECK(ftruncate(fd_, 0) == 0);
    FUZZ_CHECK(pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
  }

 private:
  int fd_;
  std::string path_;
};

// The names the input itself uses: what stands before "=" and inside "[...]".
void Names(std::string_view text, std::vector<std::string>& sections,
           std::vector<std::string>& keys) {
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (const size_t close = line.find(']'); line.starts_with('[') && close != line.npos) {
      sections.emplace_back(line.substr(1, close - 1));
    } else if (const size_t equals = line.find('='); equals != line.npos) {
      keys.emplace_back(line.substr(0, equals));
    }
  }
}

// The text with every CR LF made LF.
std::string WithLineFeeds(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') out += text[i];
  }
  return out;
}

// A value is part of one line, so a default holding a line end tells a key
// that is missing from one that is there.
void CheckKey(std::string_view text, const TIniFile& file, const TIniFile& with_line_feeds,
              const std::string& section, const std::string& key) {
  const std::string first = file.ReadString(section, key, "\n1");
  const std::string second = file.ReadString(section, key, "\n2");
  FUZZ_CHECK(with_line_feeds.ReadString(section, key, "\n1") == first);
  if (first == "\n1") {
    FUZZ_CHECK(second == "\n2");
    return;
  }
  FUZZ_CHECK(first == second);
  FUZZ_CHECK(first.size() <= 2047);
  FUZZ_CHECK(first.find('\n') == std::string::npos);
  FUZZ_CHECK(text.find(first) != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TMemoryFile memory_file;
  static const TMemoryFile memory_file_with_line_feeds;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  memory_file.Write(text);
  memory_file_with_line_feeds.Write(WithLineFeeds(text));
  const TIniFile file(memory_file.Path());
  const TIniFile with_line_feeds(memory_file_with_line_feeds.Path());

  std::vector<std::string> sections = {"OSTREL"};
  std::vector<std::string> keys = {"Port", "INIT", "Prefixe", "FichierOK", "FichierErreur", "LOG"};
  Names(text, sections, keys);
  if (sections.size() > 4) sections.resize(4);
  if (keys.size() > 16) keys.resize(16);
  for (const auto& section : sections) {
    for (const auto& key : keys) CheckKey(text, file, with_line_feeds, section, key);
  }
  return 0;
}
