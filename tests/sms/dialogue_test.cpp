// The wait loop of the modem dialogue, on a substituted clock: characters
// "arrive" at chosen instants of that clock instead of over a real line.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "comport/zcomport.h"
#include "platform/classlib/application.h"
#include "platform/system/ticks.h"
#include "sms/nvlsms.h"

namespace {

// A clock that moves only when the program would wait, and delivers the
// scripted arrivals that fall due on the way as character events would.
class ScriptedClock : public TTickClock {
 public:
  explicit ScriptedClock(uint32_t start) : now_(start) {}
  uint32_t Now() override { return now_; }
  void Idle(uint32_t milliseconds, const TIdleBlock&) override {
    const uint32_t step = milliseconds == UINT32_MAX ? 1000 : milliseconds;
    for (uint32_t i = 0; i < step; ++i) {
      ++now_;
      ++elapsed_;
      auto due = arrivals_.find(elapsed_);
      if (due != arrivals_.end()) {
        ReceivedText += due->second;
        return;  // a character event ends the idle wait
      }
    }
  }
  /// `text` arrives `after` ms of waiting from now.
  void Arrive(uint64_t after, const std::string& text) { arrivals_[elapsed_ + after] += text; }
  uint64_t Elapsed() const { return elapsed_; }

 private:
  uint32_t now_;
  uint64_t elapsed_ = 0;
  std::map<uint64_t, std::string> arrivals_;
};

// A port open on a pseudo-terminal, so that commands can be written.
class DialogueTest : public testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    CallPort = new TzComPort(&sms_);
    CallPort->SetDeviceName(ptsname(master_));
    CallPort->SetActive(true);
    ReceivedText.clear();
  }
  void TearDown() override {
    SetTickClock(nullptr);
    delete CallPort;
    CallPort = nullptr;
    close(master_);
  }
  std::string Written() {
    std::string out;
    char buffer[256];
    for (int tries = 0; tries < 200; ++tries) {
      const ssize_t got = read(master_, buffer, sizeof(buffer));
      if (got > 0) {
        out.append(buffer, got);
        continue;
      }
      if (!out.empty()) break;
      usleep(5000);
    }
    return out;
  }
  void UseClock(ScriptedClock& clock) { SetTickClock(&clock); }
  /// Sends `bytes` down the line in pieces and has each piece read by the
  /// character handler, as the port's events would; `pieces` gets them too.
  void Arrive(const std::string& bytes, std::string& pieces) {
    constexpr size_t kPiece = 4096;
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
      const std::string piece = bytes.substr(at, kPiece);
      ASSERT_EQ(write(master_, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      pieces += piece;
      for (int tries = 0; tries < 2000 && !ReceivedText.ends_with(piece); ++tries) {
        sms_.PortRxChar(nullptr);
        if (!ReceivedText.ends_with(piece)) usleep(1000);
      }
      ASSERT_TRUE(ReceivedText.ends_with(piece)) << "piece at " << at << " never came in";
    }
  }
  /// Noise that holds none of the awaited texts: letters and numbers only.
  static std::string Noise(size_t size) {
    std::string noise;
    for (size_t i = 0; noise.size() < size; ++i) noise.append("n").append(std::to_string(i));
    noise.resize(size);
    return noise;
  }

  TApplication application_;
  TNvlSms sms_{nullptr};
  int master_ = -1;
};

TEST_F(DialogueTest, HighestDialResultWins) {
  const struct {
    std::string received;
    int32_t code;
  } cases[] = {
      {"CONNECT 1200", 1}, {"BUSY\r\nERROR", 5}, {"CONNECT\r\nNO CARRIER", 4},
      {"NO DIALTONE", 3},  {"VOICE", 6},        {"RING", 0},
  };
  for (const auto& c : cases) {
    ScriptedClock clock(1000);
    UseClock(clock);
    clock.Arrive(50, c.received);
    EXPECT_EQ(sms_.SendAndWaitAny("ATDT1\r", "CONNECT", "BUSY", "NO DIAL", "NO CARRIER", "ERROR",
                                  "VOICE", 60),
              c.code)
        << c.received;
    if (c.code == 0) {
      EXPECT_GT(clock.Elapsed(), 60000u + 100u);
    }
  }
  EXPECT_EQ(Written().substr(0, 6), "ATDT1\r");
}

TEST_F(DialogueTest, TextSplitOverTwoEventsIsFoundOnceWhole) {
  ScriptedClock clock(1000);
  UseClock(clock);
  clock.Arrive(100, "CONN");
  clock.Arrive(300, "ECT");
  EXPECT_TRUE(sms_.SendAndWait("ATDT\r", "CONNECT", 4));
  EXPECT_GE(clock.Elapsed(), 300u + 100u);
  EXPECT_LT(clock.Elapsed(), 4000u);
}

TEST_F(DialogueTest, ACommandEmptiesReceivedTextAndNoCommandKeepsIt) {
  ScriptedClock clock(1000);
  UseClock(clock);
  ReceivedText = "Id?";
  EXPECT_TRUE(sms_.SendAndWait("", "Id?", 20));
  EXPECT_LE(clock.Elapsed(), 101u);  // found in the first cycle, then the 100 ms pause
  ReceivedText = "Id?";
  EXPECT_FALSE(sms_.SendAndWait("SMS2\x13\x41", "Id?", 1));
  EXPECT_EQ(ReceivedText, "");
}

TEST_F(DialogueTest, TerminateFlagEndsEveryWaitUnsuccessful) {
  ScriptedClock clock(1000);
  UseClock(clock);
  ReceivedText = "OK";
  application_.Terminate();
  EXPECT_FALSE(sms_.SendAndWait("", "OK", 4));
  EXPECT_EQ(sms_.SendAndWaitAny("ATDT\r", "CONNECT", "", "", "", "", "", 60), 0);
  sms_.Pause(10000);
  EXPECT_EQ(clock.Elapsed(), 0u);
}

TEST_F(DialogueTest, WrapOfTheTickCounterOnlyMakesAWaitLonger) {
  ScriptedClock clock(UINT32_MAX - 500);
  UseClock(clock);
  sms_.Pause(1000);
  // What was waited before the wrap is forgotten: the whole second runs
  // again after it, so the pause lasts more than 1500 ms in all.
  EXPECT_GT(clock.Elapsed(), 1500u);
  EXPECT_LE(clock.Elapsed(), 2002u);
}

TEST_F(DialogueTest, LimitsOfZeroAndBelow) {
  const struct {
    int32_t limit;
    uint64_t longest;
  } pauses[] = {{0, 1}, {-1, 0}, {-5000, 0}};
  for (const auto& c : pauses) {
    ScriptedClock clock(1000);
    UseClock(clock);
    sms_.Pause(c.limit);
    EXPECT_LE(clock.Elapsed(), c.longest) << c.limit;
  }
  const struct {
    int32_t time_out;
    std::string before, arriving_after_1ms;
    bool found;
  } waits[] = {
      {0, "", "OK", true},    // cycles until the counter has moved, then looks again
      {-1, "", "OK", false},  // one cycle only
      {-1, "OK", "", true},   // but that cycle looks
  };
  for (const auto& c : waits) {
    ScriptedClock clock(1000);
    UseClock(clock);
    ReceivedText = c.before;
    if (!c.arriving_after_1ms.empty()) clock.Arrive(1, c.arriving_after_1ms);
    EXPECT_EQ(sms_.SendAndWait("", "OK", c.time_out), c.found) << c.time_out;
  }
}

// Under endless line noise the received text keeps a tail of bounded size;
// the server's answer with its token survives the noise a line can carry
// while a wait ends, and a text arriving after a flood is still found.
TEST_F(DialogueTest, ReceivedTextKeepsABoundedTail) {
  std::string all;
  Arrive("\r\n<T9>\r\nsuite?" + Noise(kReceivedTextKept / 2), all);
  EXPECT_EQ(ReceivedText, all);
  EXPECT_TRUE(sms_.SendAndWait("", "suite?", -1));

  Arrive(Noise(16 * kReceivedTextKept), all);
  EXPECT_GE(ReceivedText.size(), kReceivedTextKept);
  EXPECT_LE(ReceivedText.size(), 2 * kReceivedTextKept);
  EXPECT_TRUE(all.ends_with(ReceivedText));
  EXPECT_FALSE(sms_.SendAndWait("", "suite?", -1));  // long gone
  Arrive("\r\nOK\r\n", all);
  EXPECT_TRUE(sms_.SendAndWait("", "OK", -1));
}

TEST_F(DialogueTest, PortRxCharAfterCloseAppendsNothing) {
  CallPort->SetActive(false);
  ReceivedText = "kept";
  sms_.PortRxChar(nullptr);
  EXPECT_EQ(ReceivedText, "kept");
}

TEST_F(DialogueTest, ComLibVersionLeavesNoComponentBehind) {
  const int owned = sms_.ComponentCount();
  EXPECT_NE(sms_.ComLibVersion().find("1.51"), std::string::npos);
  EXPECT_EQ(sms_.ComponentCount(), owned);
}

}  // namespace
