#include "tools/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tools/clock.h"

namespace vmodem {

namespace {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // A full disk must not stop the modem in the middle of a call; the test that
    // reads the file will see what is missing.
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

int CreateOutputFile(const std::string& path) {
  if (path.empty()) return -1;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
  return fd;
}

Record::Record(const std::string& path) : fd_(CreateOutputFile(path)) {}

Record::~Record() {
  if (fd_ >= 0) ::close(fd_);
}

void Record::Append(std::string_view bytes) {
  if (fd_ >= 0) WriteAll(fd_, bytes);
}

EventLog::EventLog(const std::string& path) : fd_(CreateOutputFile(path)) {}

EventLog::~EventLog() {
  if (fd_ >= 0) ::close(fd_);
}

Micros EventLog::Write(std::string_view event, std::string_view arguments) {
  const Micros now = MicrosNow();
  WriteAt(now, event, arguments);
  return now;
}

void EventLog::WriteAt(Micros at, std::string_view event, std::string_view arguments) {
  if (fd_ < 0) return;
  std::string line = std::to_string(at) + " " + std::string(event);
  if (!arguments.empty()) line.append(" ").append(arguments);
  line += "\n";
  WriteAll(fd_, line);
}

std::string Escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      text += "\\\\";
    } else if (byte < 0x20 || byte > 0x7E) {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0x0F];
    } else {
      text += c;
    }
  }
  return text;
}

}  // namespace vmodem
