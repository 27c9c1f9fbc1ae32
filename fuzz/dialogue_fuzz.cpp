// The dialogue's handling of received bytes: what the line brings, in any
// pieces, reaches the received text through the port and the dialogue's own
// handler, and a wait finds its expected texts once they are wholly in, never
// before, with the text kept to its bounded tail.
//
// The line is a pseudo-terminal: its other end writes each piece, and the
// port, set up as a call sets it up, hands the piece to `PortRxChar` through
// its event thread and the application's message loop, as during a call.
//
// Input: a mode byte (even: one expected text, `SendAndWait`; odd: six,
// `SendAndWaitAny`), each expected text as a length (0 to 15) and its bytes,
// then the pieces that arrive, one per millisecond of waiting: a length byte
// below 255 and that many bytes, or a flood: 255, a count byte and a filler
// byte, for (count + 1) KiB of the filler.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "comport/zcomport.h"
#include "fuzz/fuzz_check.h"
#include "platform/classlib/application.h"
#include "platform/system/ticks.h"
#include "sms/nvlsms.h"

namespace {

using TClock = std::chrono::steady_clock;

// Far beyond what the port takes to hand a piece over, even on a machine so
// loaded that one input takes seconds; past it the piece is lost.
constexpr auto kDeliveryLimit = std::chrono::seconds(60);

class TInput {
 public:
  TInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  uint8_t Byte() { return Empty() ? 0 : data_[at_++]; }
  std::string Bytes(size_t count) {
    const size_t taken = std::min(count, size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_) + at_, taken);
    at_ += taken;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The pseudo-terminal: the port opens its device end, the line writes into
// the other. A second descriptor of the device end, opened before the port
// takes it for its own, tells how much of what was written has come in
// without reading any of it.
struct TTerminal {
  int master = -1;
  int watcher = -1;
  std::string device;

  TTerminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    FUZZ_CHECK(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
    device = ptsname(master);
    watcher = open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    FUZZ_CHECK(watcher >= 0);
  }

  /// The bytes that have come in and wait to be read.
  size_t Waiting() const {
    int count = 0;
    FUZZ_CHECK(ioctl(watcher, FIONREAD, &count) == 0);
    return static_cast<size_t>(count);
  }
};

// The line: the pieces, and the clock that lets them arrive while a wait
// idles, one piece per millisecond. Like the application's idle wait, which
// ends when a hand-over is pending, the clock's wait ends when the port has
// handed the piece to the dialogue, so that the wait decides on each piece as
// it comes in. They arrive only during the search of a wait, whose idle waits
// are long (its limit is a minute); the 100 ms pause after it lets the clock
// run without arrivals, so that the count at the end is the count at which it
// decided.
class TLine : public TTickClock {
 public:
  static constexpr size_t kMostPieces = 50000;
  /// Enough to pass the kept tail's bound several times over.
  static constexpr size_t kMostBytes = 4 * kReceivedTextKept;
  /// The length byte that stands for a flood.
  static constexpr uint8_t kFlood = 0xFF;
  /// The bytes written at a time: half of the 4095 that the terminal holds
  /// unread. A longer piece is handed over in as many goes before the wait
  /// searches, as a burst is when the loop finds several hand-overs pending.
  static constexpr size_t kChunk = 2048;

  TLine(const TTerminal& terminal, std::vector<std::string> pieces)
      : terminal_(terminal), pieces_(std::move(pieces)) {}
  uint32_t Now() override { return now_; }
  void Idle(uint32_t milliseconds, const TIdleBlock&) override {
    if (milliseconds > 1000 && arrived_ < pieces_.size()) {
      now_ += 1;
      Arrive(pieces_[arrived_++]);
      FUZZ_CHECK(ReceivedText.size() <= 2 * kReceivedTextKept);
    } else {
      now_ += milliseconds;
    }
  }
  size_t Arrived() const { return arrived_; }

 private:
  void Arrive(std::string_view piece) {
    for (size_t at = 0; at < piece.size(); at += kChunk) Deliver(piece.substr(at, kChunk));
  }

  // Writes the chunk, waits until it is wholly in the port's input, then lets
  // the port's event thread hand it over until the input is empty.
  void Deliver(std::string_view chunk) {
    for (size_t written = 0; written < chunk.size();) {
      const ssize_t count = write(terminal_.master, chunk.data() + written, chunk.size() - written);
      FUZZ_CHECK(count > 0 || errno == EAGAIN || errno == EINTR);
      if (count > 0) written += static_cast<size_t>(count);
    }
    const TClock::time_point start = TClock::now();
    while (terminal_.Waiting() < chunk.size()) {
      // Readable, or a millisecond gone: either way the count tells.
      pollfd readable{terminal_.watcher, POLLIN, 0};
      poll(&readable, 1, 1);
      Breathe(start);
    }
    while (terminal_.Waiting() > 0) {
      if (!Application->CheckSynchronize()) Breathe(start);
    }
  }

  static void Breathe(TClock::time_point start) {
    FUZZ_CHECK(TClock::now() - start < kDeliveryLimit);
    std::this_thread::yield();
  }

  const TTerminal& terminal_;
  std::vector<std::string> pieces_;
  size_t arrived_ = 0;
  uint32_t now_ = 1000;
};

// A port on the terminal's device end with the settings of a call's port.
TzComPort* OpenPort(TNvlSms& sms, const std::string& device) {
  auto* port = new TzComPort(&sms);
  port->SetDeviceName(device);
  port->BufferSizes()->SetInput(8192);
  port->FlowControl()->SetDTR(dcEnable);
  port->FlowControl()->SetRTS(rcHandshake);
  port->FlowControl()->SetXOnXOff(xcDisable);
  port->SetBaudRate(br1200);
  port->SetDataBits(db7);
  port->SetParity(paEven);
  port->Timeouts()->SetReadInterval(-1);
  port->SetSynchronizeEvents(true);
  port->SetActive(true);
  return port;
}

struct TOracle {
  std::vector<std::string> pieces;
  std::string all;           // every piece, in order
  std::vector<size_t> ends;  // the length of `all` after each piece

  explicit TOracle(std::vector<std::string> arriving) : pieces(std::move(arriving)) {
    for (const auto& piece : pieces) {
      all += piece;
      ends.push_back(all.size());
    }
  }
  size_t Before(size_t piece) const { return piece == 0 ? 0 : ends[piece - 1]; }
  /// Whether `expected` is in the first `arrived` pieces.
  bool In(const std::string& expected, size_t arrived) const {
    return !expected.empty() &&
           std::string_view(all).substr(0, Before(arrived)).find(expected) != std::string::npos;
  }
  /// The number of pieces after which `expected` is first wholly within the
  /// kept tail; pieces.size() + 1 when never. Only an occurrence that ends in
  /// the newest piece can be new to the tail.
  size_t FoundAfter(const std::string& expected) const {
    if (expected.empty()) return pieces.size() + 1;
    for (size_t piece = 0; piece < pieces.size(); ++piece) {
      const size_t end = ends[piece];
      const size_t tail = end > kReceivedTextKept ? end - kReceivedTextKept : 0;
      const size_t newest =
          Before(piece) + 1 > expected.size() ? Before(piece) + 1 - expected.size() : 0;
      const size_t from = std::max(tail, newest);
      if (std::string_view(all).substr(0, end).find(expected, from) != std::string::npos) {
        return piece + 1;
      }
    }
    return pieces.size() + 1;
  }
};

std::vector<std::string> Pieces(TInput& input) {
  std::vector<std::string> pieces;
  size_t bytes = 0;
  while (!input.Empty() && pieces.size() < TLine::kMostPieces && bytes < TLine::kMostBytes) {
    const uint8_t length = input.Byte();
    if (length != TLine::kFlood) {
      pieces.push_back(input.Bytes(length));
      bytes += pieces.back().size();
      continue;
    }
    const size_t kib = input.Byte() + size_t{1};
    const char filler = static_cast<char>(input.Byte());
    pieces.emplace_back(std::min(kib * 1024, TLine::kMostBytes - bytes), filler);
    bytes += pieces.back().size();
  }
  return pieces;
}

// After the wait: the received text is the newest part of what came, kept to
// its bounded tail.
void CheckReceivedText(const TOracle& oracle, size_t arrived) {
  const std::string_view came = std::string_view(oracle.all).substr(0, oracle.Before(arrived));
  FUZZ_CHECK(came.ends_with(ReceivedText));
  FUZZ_CHECK(ReceivedText.size() >= std::min(came.size(), kReceivedTextKept));
}

// Found: the text is in what came, and the wait ended no later than the
// piece that brought it into the kept tail. Not found: it never came there.
void CheckFound(bool found, const std::string& expected, const TOracle& oracle, size_t arrived) {
  const size_t due = oracle.FoundAfter(expected);
  if (found) {
    FUZZ_CHECK(oracle.In(expected, arrived));
    FUZZ_CHECK(arrived <= due);
  } else {
    FUZZ_CHECK(due > oracle.pieces.size());
  }
}

void CheckWait(TNvlSms& sms, const std::string& expected, const TOracle& oracle, TLine& line) {
  const bool found = sms.SendAndWait("", expected, 60);
  const size_t arrived = line.Arrived();
  CheckFound(found, expected, oracle, arrived);
  FUZZ_CHECK(found || arrived == oracle.pieces.size());
  CheckReceivedText(oracle, arrived);
}

void CheckWaitAny(TNvlSms& sms, const std::array<std::string, 6>& expected, const TOracle& oracle,
                  TLine& line) {
  const int32_t result = sms.SendAndWaitAny("", expected[0], expected[1], expected[2], expected[3],
                                            expected[4], expected[5], 60);
  const size_t arrived = line.Arrived();
  FUZZ_CHECK(result >= 0 && result <= 6);
  // Each text is found as far as it is in the kept text when the wait decided;
  // the highest number found wins.
  for (size_t i = 0; i < expected.size(); ++i) {
    const bool kept = !expected[i].empty() && ReceivedText.find(expected[i]) != std::string::npos;
    if (result == 0) CheckFound(false, expected[i], oracle, arrived);
    if (static_cast<size_t>(result) == i + 1) CheckFound(true, expected[i], oracle, arrived);
    if (static_cast<size_t>(result) == i + 1) FUZZ_CHECK(kept);
    if (static_cast<size_t>(result) < i + 1) FUZZ_CHECK(!kept);
  }
  for (const auto& text : expected) FUZZ_CHECK(result == 0 || arrived <= oracle.FoundAfter(text));
  FUZZ_CHECK(result != 0 || arrived == oracle.pieces.size());
  CheckReceivedText(oracle, arrived);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TApplication application;
  static TNvlSms sms(nullptr);
  static const TTerminal terminal;
  if (!CallPort) CallPort = OpenPort(sms, terminal.device);

  TInput input(data, size);
  const bool any = input.Byte() % 2 == 1;
  std::array<std::string, 6> expected;
  for (size_t i = 0; i < (any ? expected.size() : 1); ++i)
    expected[i] = input.Bytes(input.Byte() % 16);
  const TOracle oracle(Pieces(input));

  TLine line(terminal, oracle.pieces);
  SetTickClock(&line);
  ReceivedText.clear();
  CallPort->SetOnRxChar(TNotifyEvent(&sms, &TNvlSms::PortRxChar));
  if (any) {
    CheckWaitAny(sms, expected, oracle, line);
  } else {
    CheckWait(sms, expected[0], oracle, line);
  }
  // As at the end of a call: the port's event thread rests until the next input.
  CallPort->SetOnRxChar(TNotifyEvent());
  SetTickClock(nullptr);
  return 0;
}
