// The built program's window on a private X server during calls through the
// virtual modem: found by its title as a desktop lists it, its size and fixed
// frame, a picture of it during a call, its close box during a call, and the
// processor time a whole call costs with the window open.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/call_harness.h"
#include "support/command_output.h"
#include "support/machine_stalls.h"
#include "support/x_window_requests.h"
#include "support/xvfb_fixture.h"

namespace {

using namespace std::chrono_literals;
using e2e::Clock;

const std::string kRecipient = "0612345678";
const char* const kTools[] = {"xdotool", "xwininfo", "xprop", "import", "convert"};

bool Installed(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The number after `label` in a tool's report, or -1.
int NumberAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + label.size());
}

struct Rectangle {
  int left, top, width, height;
};

// A picture read back through ImageMagick as 8-bit RGB.
class Picture {
 public:
  explicit Picture(const std::string& path) {
    const std::string ppm = CommandOutput("convert '" + path + "' -depth 8 ppm:- 2>/dev/null");
    std::istringstream header(ppm);
    std::string magic;
    int maximum = 0;
    if (!(header >> magic >> width_ >> height_ >> maximum) || magic != "P6" || maximum != 255)
      return;
    pixels_ = ppm.substr(static_cast<size_t>(header.tellg()) + 1);
    if (pixels_.size() != static_cast<size_t>(width_) * static_cast<size_t>(height_) * 3)
      pixels_.clear();
  }

  int Width() const { return pixels_.empty() ? 0 : width_; }
  int Height() const { return pixels_.empty() ? 0 : height_; }

  /// How many pixels of `area` are dark enough to be drawn text.
  int DarkPixels(const Rectangle& area) const {
    int dark = 0;
    for (int y = area.top; y < area.top + area.height && y < Height(); ++y) {
      for (int x = area.left; x < area.left + area.width && x < Width(); ++x) {
        const size_t at =
            (static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)) * 3;
        const auto channel = [&](size_t i) { return static_cast<unsigned char>(pixels_[at + i]); };
        if (channel(0) < 96 && channel(1) < 96 && channel(2) < 96) ++dark;
      }
    }
    return dark;
  }

 private:
  int width_ = 0, height_ = 0;
  std::string pixels_;
};

// The inside of a control's box, in client coordinates, without its frame.
Rectangle Inside(int left, int top, int width, int height) {
  constexpr int kFrame = 3;
  return {left + kFrame, top + kFrame, width - 2 * kFrame, height - 2 * kFrame};
}

// One run of the program with its window on the private display, on a call
// of the virtual modem; the run goes on in the background while the test
// looks at the window.
class WindowCall : public testing::Test {
 protected:
  void SetUp() override {
    if (!SharedXvfb()) GTEST_SKIP() << "Xvfb is not available";
    SkipWithoutTools();
  }

  void SkipWithoutTools() {
    for (const char* tool : kTools) {
      if (!Installed(tool)) GTEST_SKIP() << tool << " is not installed";
    }
  }

  void Start(std::vector<std::string> modem_options, const std::vector<std::string>& arguments) {
    call_ = std::make_unique<e2e::Call>(std::move(modem_options));
    ASSERT_FALSE(call_->Modem().DevicePath().empty());
    // The program finds its window module beside itself.
    std::filesystem::copy_file(OSTREL_WINDOW_MODULE, call_->Folder().Path() / "ostrel-window.so");
    e2e::RunOptions options;
    options.environment = {"OSTREL_UI=window", std::string("DISPLAY=") + std::getenv("DISPLAY")};
    options.limit = 120s;
    run_ = std::async(std::launch::async, [this, arguments, options] {
      auto result = call_->Send(arguments, options);
      ended_ = Clock::now();
      return result;
    });
  }

  bool Running() { return run_.wait_for(0s) != std::future_status::ready; }

  /// The program's main window, found by its title once it is on the screen;
  /// 0 when none shows within the time or the program ended first.
  unsigned long FindWindow() {
    const auto start = Clock::now();
    while (Running() && e2e::Since(start) < 60s) {
      const std::string found =
          CommandOutput("xdotool search --onlyvisible --name '^Ostrel 1\\.41 - ' 2>/dev/null");
      if (const unsigned long window = std::strtoul(found.c_str(), nullptr, 10)) return window;
      std::this_thread::sleep_for(100ms);
    }
    return 0;
  }

  /// Waits until the modem has logged an event beginning with `prefix`.
  bool AwaitModemEvent(const std::string& prefix) {
    const auto start = Clock::now();
    while (Running() && e2e::Since(start) < 90s) {
      for (const auto& event : call_->ModemEvents()) {
        if (event.rfind(prefix, 0) == 0) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  /// Starts a call whose server never prompts (the program would wait 20 s
  /// for it) and returns its window once the program waits for the server;
  /// 0 when that does not come.
  unsigned long StartCallWaitingForTheServer() {
    Start({"--fail", "sync"}, {kRecipient, "Bonjour"});
    const unsigned long window = FindWindow();
    if (window == 0 || !AwaitModemEvent("FAIL sync")) return 0;
    std::this_thread::sleep_for(1s);  // past the pause after CONNECT, into the wait for the server
    return Running() ? window : 0;
  }

  /// The files of a call stopped while it waited for the server.
  void ExpectStoppedInTheSynchronisation() {
    const std::string failure = e2e::ReadFileBytes(call_->Failed());
    ASSERT_GT(failure.size(), 21u);
    EXPECT_EQ(failure.substr(21),
              " - Le message n'a pas pu \xEAtre envoy\xE9 au " + kRecipient + "\r\n");
    EXPECT_FALSE(std::filesystem::exists(call_->Ok()));
    const auto trace = call_->Trace();
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(trace.end() - 3, trace.end()),
              (std::vector<std::string>{"ERREUR: Synchronisation impossible",
                                        "Le port de communication est ferm\xE9", ""}));
  }

  // Runs an X client tool on the window: `command` ends with the option that takes its id.
  static std::string X(const std::string& command, unsigned long window,
                       const std::string& what = "") {
    return CommandOutput(command + " " + std::to_string(window) + " " + what + " 2>&1");
  }

  std::unique_ptr<e2e::Call> call_;
  Clock::time_point ended_;
  std::future<e2e::RunResult> run_;  // last: a test that stops early still waits for the program
};

TEST_F(WindowCall, ShowsAWholeCallInAFixedWindowWithoutSpinning) {
  Start({}, {kRecipient, "Bonjour", "\xC3\xA0", "tous,", "rendez-vous", "demain", "\xC3\xA0", "10",
             "h", "devant", "la", "gare."});
  const unsigned long window = FindWindow();
  ASSERT_NE(window, 0u) << "no window titled \"Ostrel 1.41 - ...\"";

  const std::string info = X("xwininfo -id", window);
  EXPECT_EQ(NumberAfter(info, "Width:"), 474) << info;
  EXPECT_EQ(NumberAfter(info, "Height:"), 196) << info;
  EXPECT_EQ(NumberAfter(info, "Absolute upper-left X:"), (1024 - 474) / 2) << info;
  EXPECT_EQ(NumberAfter(info, "Absolute upper-left Y:"), (768 - 196) / 2) << info;
  const std::string title = X("xprop -id", window, "_NET_WM_NAME");
  EXPECT_NE(title.find("= \"Ostrel 1.41 - "), std::string::npos) << title;
  // Task bars and window lists name the program by the application's title.
  const std::string window_class = X("xprop -id", window, "WM_CLASS");
  EXPECT_NE(window_class.find("= \"ostrel\", \"Ostrel\"\n"), std::string::npos) << window_class;
  const std::string icon_name = X("xprop -id", window, "WM_ICON_NAME");
  EXPECT_NE(icon_name.find("= \"Ostrel\"\n"), std::string::npos) << icon_name;
  const std::string size_hints = X("xprop -id", window, "WM_NORMAL_HINTS");
  EXPECT_NE(size_hints.find("minimum size: 474 by 196"), std::string::npos) << size_hints;
  EXPECT_NE(size_hints.find("maximum size: 474 by 196"), std::string::npos) << size_hints;

  // During the line's final hold, after the last part went out: the status
  // line then shows the last notification and the bar is full.
  ASSERT_TRUE(AwaitModemEvent("FIELD part2"));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(Running()) << "the call ended before the picture was taken";
  const std::string path = std::string(OSTREL_BINARY_DIR) + "/ostrel-call.png";
  std::filesystem::remove(path);
  X("import -window", window, "'" + path + "'");
  const Picture picture(path);
  ASSERT_EQ(picture.Width(), 474) << path;
  ASSERT_EQ(picture.Height(), 196) << path;
  // Text in the labels, both fields and the status line; none on the bare
  // background right of the recipient field.
  EXPECT_GT(picture.DarkPixels({12, 12, 59, 13}), 20) << "Label1";
  EXPECT_GT(picture.DarkPixels(Inside(92, 8, 121, 21)), 20) << "Edit1";
  EXPECT_GT(picture.DarkPixels(Inside(92, 40, 369, 89)), 100) << "Memo1";
  EXPECT_GT(picture.DarkPixels(Inside(0, 177, 474, 19)), 20) << "StatusBar1";
  EXPECT_EQ(picture.DarkPixels({225, 8, 230, 21}), 0) << "background";

  const e2e::RunResult result = run_.get();
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  // The trace holds exactly what the status line was given, in order.
  EXPECT_EQ(call_->Trace(), e2e::SuccessTrace(kRecipient));
  EXPECT_TRUE(std::filesystem::exists(call_->Ok()));
  EXPECT_FALSE(std::filesystem::exists(call_->Failed()));
  EXPECT_TRUE(call_->HungUp());
  // Waiting with the window open blocks instead of spinning: a spinning wait
  // would use the whole call's length of processor time.
  const double share = static_cast<double>(result.processor_time.count()) /
                       static_cast<double>(result.elapsed.count());
  RecordProperty("processor_time_ms", std::to_string(result.processor_time.count()));
  RecordProperty("elapsed_ms", std::to_string(result.elapsed.count()));
  EXPECT_GT(result.elapsed, 16s);
  EXPECT_LT(share, 0.15) << result.processor_time.count() << " ms of processor time in "
                         << result.elapsed.count() << " ms";
}

TEST_F(WindowCall, ClosingTheWindowDuringACallWritesTheFailure) {
  const unsigned long window = StartCallWaitingForTheServer();
  ASSERT_NE(window, 0u) << "no window, or the program did not reach the wait for the server";
  const auto closed = Clock::now();
  ASSERT_TRUE(SendWindowCloseRequest(window));

  const e2e::RunResult result = run_.get();
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_LT(support::RunningBetween(closed, ended_), 10s) << "the program did not end soon after the close request";
  ExpectStoppedInTheSynchronisation();
  EXPECT_TRUE(call_->HungUp());
}

// How a window can lose its display while the program runs.
struct DisplayLoss {
  const char* name;
  std::function<bool(TXvfb& server, unsigned long window)> lose;
};

void PrintTo(const DisplayLoss& loss, std::ostream* out) { *out << loss.name; }

// On an X server of its own, which the test may end.
class OwnDisplayCall : public WindowCall {
 protected:
  void SetUp() override {
    if (!TXvfb::Installed() || !server_.Start()) GTEST_SKIP() << "Xvfb is not available";
    setenv("DISPLAY", server_.Display().c_str(), 1);
    SkipWithoutTools();
  }

  TXvfb server_;
};

// Once the last part has gone, the message is the server's: losing the
// display in the final hold ends the call as a success.
TEST_F(OwnDisplayCall, LosingTheDisplayAfterTheMessageWentIsASuccess) {
  Start({}, {kRecipient, "Bonjour"});
  ASSERT_NE(FindWindow(), 0u) << "no window titled \"Ostrel 1.41 - ...\"";
  ASSERT_TRUE(AwaitModemEvent("FIELD part2"));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(Running()) << "the call ended before the display was lost";
  server_.Stop();

  const e2e::RunResult result = run_.get();
  EXPECT_EQ(result.signal, 0) << result.standard_error;
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_EQ(call_->Trace(), e2e::SuccessTrace(kRecipient));
  EXPECT_TRUE(std::filesystem::exists(call_->Ok()));
  EXPECT_FALSE(std::filesystem::exists(call_->Failed()));
  EXPECT_TRUE(call_->HungUp());
}

class LostDisplay : public OwnDisplayCall, public testing::WithParamInterface<DisplayLoss> {};

TEST_P(LostDisplay, EndsTheCallAsClosingTheWindowDoes) {
  const unsigned long window = StartCallWaitingForTheServer();
  ASSERT_NE(window, 0u) << "no window, or the program did not reach the wait for the server";
  const auto lost = Clock::now();
  ASSERT_TRUE(GetParam().lose(server_, window));

  const e2e::RunResult result = run_.get();
  EXPECT_EQ(result.signal, 0) << result.standard_error;
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_LT(support::RunningBetween(lost, ended_), 10s) << "the program did not end soon after losing its display";
  ExpectStoppedInTheSynchronisation();
  EXPECT_TRUE(std::filesystem::exists(call_->Folder().Log()));
  EXPECT_TRUE(call_->HungUp());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, LostDisplay,
    testing::Values(
        DisplayLoss{"TheServerEnds",
                    [](TXvfb& server, unsigned long) {
                      server.Stop();
                      return true;
                    }},
        DisplayLoss{"AClientKillsTheConnection",
                    [](TXvfb&, unsigned long window) {
                      return std::system(
                                 ("xdotool windowkill " + std::to_string(window)).c_str()) == 0;
                    }},
        DisplayLoss{"AClientDestroysTheWindow",
                    [](TXvfb&, unsigned long window) { return DestroyWindow(window); }}),
    [](const testing::TestParamInfo<DisplayLoss>& info) { return std::string(info.param.name); });

}  // namespace
