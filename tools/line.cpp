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

void Line::Push(Chunk chunk) {
  if (queue_.empty()) Schedule(chunk);
  queue_.push_back(std::move(chunk));
}

void Line::Echo(std::string_view bytes) { Push(Chunk{.from = MicrosNow(), .bytes = std::string(bytes)}); }

void Line::Answer(std::string_view bytes, int delay_ms, Micros from, std::vector<LogEntry> entries) {
  Micros delay = MicrosOf(delay_ms);
  if (options_.flood) {
    Push(Chunk{.from = from, .delay = delay, .bytes = Noise(kFloodBytes)});
    delay = 0;
  }
  std::string text(bytes);
  if (options_.garbage) {
    const std::string before = Noise(3 + Random() % 8);
    text = before + text + Noise(3 + Random() % 8);
  }
  if (!options_.split) {
    Push(Chunk{.from = from, .delay = delay, .bytes = std::move(text), .entries = std::move(entries)});
    return;
  }
  size_t start = 0;
  while (start < text.size()) {
    const size_t length = std::min<size_t>(1 + Random() % 3, text.size() - start);
    const bool last = start + length == text.size();
    Push(Chunk{.from = from,
               .delay = delay,
               .bytes = text.substr(start, length),
               .entries = last ? std::move(entries) : std::vector<LogEntry>{}});
    start += length;
    delay = MicrosOf(kPieceDelayMs);
  }
}

void Line::VanishAfter(int delay_ms, Micros from, Step step) {
  Push(Chunk{.from = from, .delay = MicrosOf(delay_ms), .vanish = step});
}

void Line::Clear() { queue_.clear(); }

Line::Flushed Line::Flush() {
  while (!queue_.empty() && queue_.front().due <= MicrosNow()) {
    Chunk& chunk = queue_.front();
    if (chunk.vanish) {
      log_.Write("VANISH", StepName(*chunk.vanish));
      queue_.clear();
      return Flushed::Vanished;
    }
    const size_t written = device_.Write(chunk.bytes);
    chunk.bytes.erase(0, written);
    if (!chunk.bytes.empty()) return Flushed::Blocked;
    last_out_ = MicrosNow();
    for (const auto& entry : chunk.entries) log_.WriteAt(last_out_, entry.event, entry.arguments);
    queue_.pop_front();
    if (!queue_.empty()) Schedule(queue_.front());
  }
  return Flushed::Done;
}

std::optional<Micros> Line::NextDue() const {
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
