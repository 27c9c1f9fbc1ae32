#pragma once
// What the modem sends: a queue of timed chunks written to the device as they
// fall due, with the line faults of the scenario (noise, pieces, flood) applied.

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

  /// An answer sent `delay_ms` after whatever is queued (or after now), with the
  /// line faults; `entries` are logged when its last byte has been written.
  void Answer(std::string_view bytes, int delay_ms, std::vector<LogEntry> entries);

  /// Closes the device `delay_ms` after whatever is queued.
  void VanishAfter(int delay_ms, Step step);

  /// Drops everything queued: the line was released.
  void Clear();

  enum class Flushed { Done, Blocked, Vanished };
  /// Writes every chunk that is due; Blocked when the device takes no more now.
  Flushed Flush();

  /// When the next chunk falls due; nothing when the queue is empty.
  std::optional<Millis> NextDue() const;

 private:
  struct Chunk {
    Millis due = 0;
    std::string bytes;
    std::vector<LogEntry> entries;
    std::optional<Step> vanish;
  };

  Millis QueueEnd() const;
  void Push(Millis due, std::string bytes, std::vector<LogEntry> entries = {});
  uint32_t Random();
  std::string Noise(size_t count);

  const Options& options_;
  PseudoTerminal& device_;
  EventLog& log_;
  std::deque<Chunk> queue_;
  uint32_t random_state_ = 12345;
};

}  // namespace vmodem
