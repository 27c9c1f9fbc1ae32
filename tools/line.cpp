#include "tools/line.h"

#include <algorithm>
#include <utility>

namespace vmodem {

namespace {

constexpr int kPieceDelayMs = 15;
constexpr size_t kFloodBytes = 16384;

// No letters, "?", "<" or ">": noise never forms an awaited text or a token.
constexpr std::string_view kNoiseAlphabet = "#$%*+=^~|0123456789\x7F\xA4\xA7\xB0\xB1\xB5\xB6";

}  // namespace

Line::Line(const Options& options, PseudoTerminal& device, EventLog& log)
    : options_(options), device_(device), log_(log) {}

Millis Line::QueueEnd() const { return queue_.empty() ? Now() : std::max(Now(), queue_.back().due); }

void Line::Push(Millis due, std::string bytes, std::vector<LogEntry> entries) {
  queue_.push_back(Chunk{due, std::move(bytes), std::move(entries), std::nullopt});
}

void Line::Echo(std::string_view bytes) { Push(QueueEnd(), std::string(bytes)); }

void Line::Answer(std::string_view bytes, int delay_ms, std::vector<LogEntry> entries) {
  Millis due = QueueEnd() + delay_ms;
  if (options_.flood) Push(due, Noise(kFloodBytes));
  std::string text(bytes);
  if (options_.garbage) {
    const std::string before = Noise(3 + Random() % 8);
    text = before + text + Noise(3 + Random() % 8);
  }
  if (!options_.split) {
    Push(due, std::move(text), std::move(entries));
    return;
  }
  size_t start = 0;
  while (start < text.size()) {
    const size_t length = std::min<size_t>(1 + Random() % 3, text.size() - start);
    const bool last = start + length == text.size();
    Push(due, text.substr(start, length), last ? entries : std::vector<LogEntry>{});
    start += length;
    due += kPieceDelayMs;
  }
}

void Line::VanishAfter(int delay_ms, Step step) {
  queue_.push_back(Chunk{QueueEnd() + delay_ms, {}, {}, step});
}

void Line::Clear() { queue_.clear(); }

Line::Flushed Line::Flush() {
  while (!queue_.empty() && queue_.front().due <= Now()) {
    Chunk& chunk = queue_.front();
    if (chunk.vanish) {
      log_.Write("VANISH", StepName(*chunk.vanish));
      queue_.clear();
      return Flushed::Vanished;
    }
    const size_t written = device_.Write(chunk.bytes);
    chunk.bytes.erase(0, written);
    if (!chunk.bytes.empty()) return Flushed::Blocked;
    for (const auto& entry : chunk.entries) log_.Write(entry.event, entry.arguments);
    queue_.pop_front();
  }
  return Flushed::Done;
}

std::optional<Millis> Line::NextDue() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.front().due;
}

uint32_t Line::Random() {
  random_state_ = random_state_ * 1103515245u + 12345u;  // the same noise on every run
  return random_state_ >> 16;
}

std::string Line::Noise(size_t count) {
  std::string noise;
  for (size_t i = 0; i < count; ++i) noise += kNoiseAlphabet[Random() % kNoiseAlphabet.size()];
  return noise;
}

}  // namespace vmodem
