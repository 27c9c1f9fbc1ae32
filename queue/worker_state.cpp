#include "queue/worker_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "queue/message.h"

namespace queue {

namespace {

constexpr char kStateSuffix[] = ".state";
constexpr char kLockSuffix[] = ".lock";

int Number(const std::string& text) {
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || value > 100000000) return value;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string Format(const TWorkerState& state) {
  std::ostringstream text;
  text << "Device: " << HeaderValue(state.Device) << "\nState: " << state.State << "\nSince: " << state.Since
       << "\nMessage: " << HeaderValue(state.MessageId) << "\nLast-Error: " << HeaderValue(state.LastError)
       << "\nUntil: " << state.Until << "\nPid: " << state.Pid << "\nStarted: " << state.Started
       << "\nFailures-In-A-Row: " << state.FailuresInARow << "\nSent: " << state.Sent
       << "\nFailed: " << state.Failed << "\nUnknown: " << state.Unknown << "\nExpired: " << state.Expired
       << "\nRetried: " << state.Retried << "\n";
  return text.str();
}

TWorkerState Parse(const std::string& bytes) {
  TWorkerState state;
  std::istringstream lines(bytes);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    const std::string name = line.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : HeaderValue(line.substr(colon + 2));
    if (name == "Device") state.Device = value;
    if (name == "State") state.State = value;
    if (name == "Since") state.Since = value;
    if (name == "Message") state.MessageId = value;
    if (name == "Last-Error") state.LastError = value;
    if (name == "Until") state.Until = value;
    if (name == "Pid") state.Pid = Number(value);
    if (name == "Started") state.Started = value;
    if (name == "Failures-In-A-Row") state.FailuresInARow = Number(value);
    if (name == "Sent") state.Sent = Number(value);
    if (name == "Failed") state.Failed = Number(value);
    if (name == "Unknown") state.Unknown = Number(value);
    if (name == "Expired") state.Expired = Number(value);
    if (name == "Retried") state.Retried = Number(value);
  }
  return state;
}

// True when a live worker holds the lock at `path`.
bool Held(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace

bool TWorkerState::Ready() const { return State == "ready" || State == "sending"; }

std::string WorkerFileName(const std::string& device) {
  std::string_view rest = device;
  if (rest.starts_with("/dev/")) rest.remove_prefix(5);
  std::string name;
  for (const char c : rest) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || (c == '.' && !name.empty());
    if (plain) {
      name += c;
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
      name += escape;
    }
  }
  return name;
}

std::vector<TWorkerState> ReadWorkerStates(const TSpool& spool) {
  std::vector<TWorkerState> states;
  const std::string folder = spool.Workers();
  for (const std::string& name : Names(folder)) {
    if (!name.ends_with(kStateSuffix)) continue;
    const TEntry entry = ReadEntry(folder, name);
    if (!entry.Bytes) continue;
    TWorkerState state = Parse(*entry.Bytes);
    const std::string base = name.substr(0, name.size() - (sizeof kStateSuffix - 1));
    if (state.State != "stopped" && !Held(folder + "/" + base + kLockSuffix)) {
      // Ended without saying so (killed): its last words still tell what it did.
      state.State = "stopped";
      struct stat info{};
      if (::lstat((folder + "/" + name).c_str(), &info) == 0) state.Since = IsoTime(info.st_mtime);
      state.MessageId.clear();
      state.Until.clear();
    }
    states.push_back(std::move(state));
  }
  std::sort(states.begin(), states.end(),
            [](const TWorkerState& a, const TWorkerState& b) { return a.Device < b.Device; });
  return states;
}

TWorkerStateFile::~TWorkerStateFile() {
  if (lock_ >= 0) ::close(lock_);
}

std::string TWorkerStateFile::Open(const TSpool& spool, const std::string& device) {
  folder_ = spool.Workers();
  name_ = WorkerFileName(device);
  const std::string path = folder_ + "/" + name_ + kLockSuffix;
  lock_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (lock_ < 0) return "cannot open " + path + ": " + SystemText(errno);
  // A reader (status, check) holds it for an instant: a few tries before
  // another worker is said to hold it.
  int code = 0;
  for (int tries = 0; tries < 20; ++tries) {
    if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) return "";
    code = errno;
    if (code != EWOULDBLOCK) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(lock_);
  lock_ = -1;
  if (code != EWOULDBLOCK) return "cannot lock " + path + ": " + SystemText(code);
  const TEntry entry = ReadEntry(folder_, name_ + kStateSuffix);
  const int pid = entry.Bytes ? Parse(*entry.Bytes).Pid : 0;
  return "another worker" + (pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string()) +
         " serves " + HeaderValue(device);
}

std::string TWorkerStateFile::Write(const TWorkerState& state) {
  const std::string draft = "." + name_ + ".new";
  ::unlink((folder_ + "/" + draft).c_str());
  if (std::string reason = WriteDurably(folder_, draft, Format(state)); !reason.empty()) return reason;
  const std::string path = folder_ + "/" + name_ + kStateSuffix;
  if (::rename((folder_ + "/" + draft).c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink((folder_ + "/" + draft).c_str());
    return "cannot write " + path + ": " + SystemText(code);
  }
  return "";
}

}  // namespace queue
