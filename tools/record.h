#pragma once
// What the modem received: the raw record and the readable event log.
// Both are written straight to their file descriptors, so a reader sees every
// byte and line as soon as it happened, also when the modem is killed.

#include <string>
#include <string_view>

#include "tools/clock.h"

namespace vmodem {

/// Opens a file for writing, truncated, mode 0600 (it may hold tokens);
/// throws std::runtime_error with the system's reason. An empty path gives -1.
int CreateOutputFile(const std::string& path);

/// Every byte received, raw, in order.
class Record {
 public:
  explicit Record(const std::string& path);
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  void Append(std::string_view bytes);

 private:
  int fd_;
};

/// Lines "US EVENT[ ARGS]", US the microseconds since the start: the moment
/// from which the modem counts the delays that follow the event.
class EventLog {
 public:
  explicit EventLog(const std::string& path);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  /// Writes the event stamped now; returns the stamp.
  Micros Write(std::string_view event, std::string_view arguments = {});
  /// Writes the event stamped `at`, a moment taken after every earlier line's.
  void WriteAt(Micros at, std::string_view event, std::string_view arguments = {});

 private:
  int fd_;
};

/// Bytes below 0x20 or above 0x7E as \xHH, the backslash as \\.
std::string Escaped(std::string_view bytes);

}  // namespace vmodem
