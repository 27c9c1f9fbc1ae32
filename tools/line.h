#pragma once
// What the modem sends: a queue of timed chunks written to the device as they
// fall due, with the line faults of the scenario (noise, pieces, flood) applied.
// A chunk's delay counts from the later of the moment it was asked for and the
// moment the chunk before it went out, and the events of a chunk are stamped
// with the moment it went out: a delay of N ms is a gap of at least N ms
// between the stamps of the log.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/clock.h"
#include "tools/options.h"
#include "tools/pty.h"
#include "tools/record.h"

namespace vmodem {

/// The event logged once an answer has gone out whole.
struct LogEntry {
  std::string event;
  std::string arguments;
};

class Line {
 public:
  Line(const Options& options, PseudoTerminal& device, EventLog& log);

  /// Bytes sent back as they are, right after whatever is already queued.
  void Echo(std::string_view bytes);

  /// An answer sent `delay_ms` after `from` and after whatever is queued, with
  /// the line faults; `entries` are logged when its last byte has been written.
  void Answer(std::string_view bytes, int delay_ms, Micros from, std::vector<LogEntry> entries);

  /// Closes the device `delay_ms` after `from` and after whatever is queued.
  void VanishAfter(int delay_ms, Micros from, Step step);

  /// Drops everything queued: the line was released.
  void Clear();

  enum class Flushed { Done, Blocked, Vanished };
  /// Writes every chunk that is due; Blocked when the device takes no more now.
  Flushed Flush();

  /// When the next chunk falls due; nothing when the queue is empty.
  std::optional<Micros> NextDue() const;

 private:
  struct Chunk {
    Micros from = 0;
    Micros delay = 0;
    Micros due = 0;  // known once it is first in the queue
    std::string bytes = {};
    std::vector<LogEntry> entries = {};
    std::optional<Step> vanish = {};
  };

  void Push(Chunk chunk);
  void Schedule(Chunk& chunk) const { chunk.due = std::max(chunk.from, last_out_) + chunk.delay; }
  uint32_t Random();
  std::string Noise(size_t count);

  const Options& options_;
  PseudoTerminal& device_;
  EventLog& log_;
  std::deque<Chunk> queue_;
  Micros last_out_ = 0;  // when the last chunk went out
  uint32_t random_state_ = 12345;
};

}  // namespace vmodem
