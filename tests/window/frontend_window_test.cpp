// The window front end on a private X server: the window as the X server and
// a window manager see it, the widgets as they show the controls, the close
// box, and the idle wait with the window open.

#include "platform/window/frontend_window.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/classlib/application.h"
#include "platform/classlib/controls.h"
#include "platform/classlib/frontend.h"
#include "platform/classlib/sysutils.h"
#include "platform/classlib/timer.h"
#include "platform/classlib/window_module.h"
#include "platform/system/ticks.h"
#include "support/command_output.h"
#include "support/machine_stalls.h"
#include "support/window_probe.h"
#include "support/xvfb_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// "Ostrel 1.41 - Présenté par l'éditeur", as the program holds it.
const std::string kCaption =
    "Ostrel 1.41 - Pr\xE9sent\xE9 par l'\xE9"
    "diteur";
const std::string kCaptionUtf8 = "Ostrel 1.41 - Présenté par l'éditeur";

double ProcessCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The number after `label` in a tool's report, or -1.
int NumberAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + label.size());
}

class WindowFrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SharedXvfb()) GTEST_SKIP() << "Xvfb is not available";
    auto front_end = TWindowFrontEnd::Create(ApplicationWindowHost());
    ASSERT_TRUE(front_end) << "the private X server cannot be opened";
    app_ = std::make_unique<TApplication>(std::move(front_end));
    BuildForm();
  }

  // The main window's layout: client area, controls and frame.
  void BuildForm() {
    form_ = new TForm(app_.get());
    form_->SetCaption(kCaption);
    form_->SetClientSize(474, 196);
    form_->SetBorderStyle(bsDialog);
    form_->SetBorderIcons(biSystemMenu | biMinimize);
    form_->SetPosition(poScreenCenter);
    label1_ = new TLabel(form_);
    label1_->SetBounds(12, 12, 59, 13);
    label1_->SetCaption("Destinataire:");
    label2_ = new TLabel(form_);
    label2_->SetBounds(12, 44, 46, 13);
    label2_->SetCaption("Message:");
    edit1_ = new TEdit(form_);
    edit1_->SetBounds(92, 8, 121, 21);
    edit1_->SetReadOnly(true);
    memo1_ = new TMemo(form_);
    memo1_->SetBounds(92, 40, 369, 89);
    memo1_->SetReadOnly(true);
    memo1_->SetWantReturns(false);
    status_ = new TStatusBar(form_);
    status_->SetBounds(0, 177, 474, 19);
    status_->SetSimplePanel(true);
    bar_ = new TProgressBar(form_);
    bar_->SetBounds(92, 144, 369, 17);
    bar_->SetMin(0);
    bar_->SetMax(11);
    bar_->SetSmooth(true);
  }

  // Shows the form and handles events until the X server has mapped the window.
  void ShowForm() {
    app_->FrontEnd().Show(*form_);
    window_ = ShownWindowId();
    ASSERT_NE(window_, 0u);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      app_->ProcessMessages();
      if (X("xwininfo -id").find("IsViewable") != std::string::npos) break;
      app_->IdleWait(50);
    }
    ASSERT_NE(X("xwininfo -id").find("IsViewable"), std::string::npos);
    Settle();
  }

  // Handles events until none has come for a while.
  void Settle() {
    for (int quiet = 0; quiet < 3;) {
      quiet = app_->ProcessMessages() ? 0 : quiet + 1;
      app_->IdleWait(20);
    }
  }

  // Runs an X client tool on the window.
  std::string X(const std::string& tool, const std::string& arguments = "") {
    return CommandOutput(tool + " " + std::to_string(window_) + " " + arguments + " 2>&1");
  }

  // Handles events until the application is asked to terminate or time is up.
  bool WaitForTerminate(int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!app_->Terminated() && Clock::now() < deadline) {
      if (!app_->ProcessMessages()) app_->IdleWait(100);
    }
    return app_->Terminated();
  }

  std::unique_ptr<TApplication> app_;
  TForm* form_ = nullptr;
  TLabel* label1_ = nullptr;
  TLabel* label2_ = nullptr;
  TEdit* edit1_ = nullptr;
  TMemo* memo1_ = nullptr;
  TStatusBar* status_ = nullptr;
  TProgressBar* bar_ = nullptr;
  unsigned long window_ = 0;
};

TEST_F(WindowFrontEndTest, ShowsAFixedCentredWindowWithTheCaption) {
  ShowForm();
  const std::string info = X("xwininfo -id");
  EXPECT_EQ(NumberAfter(info, "Width:"), 474) << info;
  EXPECT_EQ(NumberAfter(info, "Height:"), 196) << info;
  EXPECT_EQ(NumberAfter(info, "Absolute upper-left X:"), (1024 - 474) / 2) << info;
  EXPECT_EQ(NumberAfter(info, "Absolute upper-left Y:"), (768 - 196) / 2) << info;

  EXPECT_NE(X("xprop -id", "_NET_WM_NAME").find("\"" + kCaptionUtf8 + "\""), std::string::npos)
      << X("xprop -id", "_NET_WM_NAME");
  const std::string size_hints = X("xprop -id", "WM_NORMAL_HINTS");
  EXPECT_NE(size_hints.find("minimum size: 474 by 196"), std::string::npos) << size_hints;
  EXPECT_NE(size_hints.find("maximum size: 474 by 196"), std::string::npos) << size_hints;
  // Functions: move and close only; decorations: border, title and menu.
  const std::string motif = X("xprop -id", "_MOTIF_WM_HINTS");
  EXPECT_NE(motif.find("= 0x3, 0x24, 0x1a"), std::string::npos) << motif;
}

// Task bars and window lists show the application's title; the caption stays.
TEST_F(WindowFrontEndTest, NamesTheProgramForTheDesktopByItsTitle) {
  app_->SetTitle("Ostrel");
  ShowForm();
  struct Row {
    const char* property;
    std::string value;
  };
  for (const Row& row :
       {Row{"WM_CLASS", "\"ostrel\", \"Ostrel\""}, Row{"WM_ICON_NAME", "\"Ostrel\""},
        Row{"_NET_WM_ICON_NAME", "\"Ostrel\""}, Row{"_NET_WM_NAME", "\"" + kCaptionUtf8 + "\""}}) {
    const std::string shown = X("xprop -id", row.property);
    EXPECT_NE(shown.find("= " + row.value + "\n"), std::string::npos) << shown;
  }
}

TEST_F(WindowFrontEndTest, ShowsEachControlAtItsPlaceWithItsText) {
  edit1_->SetText("0612345678");
  memo1_->SetText("Bonjour \xE0 tous");
  ShowForm();
  struct Row {
    const char* name;
    TControl* control;
    TShownKind kind;
    int left, top, width, height;
    std::string text;
  };
  const Row rows[] = {
      {"Label1", label1_, skLabel, 12, 12, 59, 13, "Destinataire:"},
      {"Label2", label2_, skLabel, 12, 44, 46, 13, "Message:"},
      {"Edit1", edit1_, skEdit, 92, 8, 121, 21, "0612345678"},
      {"Memo1", memo1_, skMemo, 92, 40, 369, 89, "Bonjour à tous"},
      {"NvlSms1", bar_, skProgressBar, 92, 144, 369, 17, ""},
      {"StatusBar1", status_, skStatusBar, 0, 177, 474, 19, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto shown = ShownControl(*row.control);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->kind, row.kind);
    EXPECT_EQ(shown->left, row.left);
    EXPECT_EQ(shown->top, row.top);
    if (row.kind == skLabel) {
      EXPECT_GE(shown->width, row.width) << "a label grows to its text";
    } else {
      EXPECT_EQ(shown->width, row.width);
    }
    EXPECT_EQ(shown->height, row.height);
    EXPECT_EQ(shown->text, row.text);
  }
  EXPECT_TRUE(ShownControl(*edit1_)->read_only);
  EXPECT_TRUE(ShownControl(*memo1_)->read_only);
  EXPECT_TRUE(ShownControl(*memo1_)->word_wrap);
  EXPECT_EQ(ShownControl(*bar_)->minimum, 0);
  EXPECT_EQ(ShownControl(*bar_)->maximum, 11);
}

TEST_F(WindowFrontEndTest, FollowsTheControlsWhileShown) {
  ShowForm();
  // A repaint shows the new text before any event is handled.
  for (const char* text :
       {"Initialisation du modem", "Appel du serveur", "ERREUR: pas de r\xE9ponse"}) {
    status_->SetSimpleText(text);
    status_->Repaint();
  }
  EXPECT_EQ(ShownControl(*status_)->text, "ERREUR: pas de réponse");

  memo1_->SetText("ligne 1\r\nligne 2");
  edit1_->SetText("0033612345678");
  bar_->SetPosition(5);
  app_->ProcessMessages();
  EXPECT_EQ(ShownControl(*memo1_)->text, "ligne 1\nligne 2");
  EXPECT_EQ(ShownControl(*edit1_)->text, "0033612345678");
  EXPECT_EQ(ShownControl(*bar_)->position, 5);
  bar_->SetPosition(40);
  app_->ProcessMessages();
  EXPECT_EQ(ShownControl(*bar_)->position, 11) << "a position past Max fills the bar, no more";

  form_->SetCaption("Ostrel");
  app_->ProcessMessages();
  EXPECT_NE(X("xprop -id", "_NET_WM_NAME").find("\"Ostrel\""), std::string::npos);
}

TEST_F(WindowFrontEndTest, ClosingTheWindowAsksTheApplicationToTerminate) {
  ShowForm();
  ASSERT_TRUE(SendWindowCloseRequest());
  EXPECT_TRUE(WaitForTerminate(20));
}

// As during a call: the close request arrives while a timer's handler runs
// its own wait loop, and that loop sees the terminate flag.
class TWaitingJob : public TObject {
 public:
  void Timer1Timer(TObject* sender) {
    static_cast<TTimer*>(sender)->SetEnabled(false);
    ran = true;
    SendWindowCloseRequest();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!Application->Terminated() && Clock::now() < deadline) {
      if (!Application->ProcessMessages()) Application->IdleWait(100);
    }
    saw_terminate = Application->Terminated();
  }
  bool ran = false;
  bool saw_terminate = false;
};

TEST_F(WindowFrontEndTest, ClosingTheWindowDuringAJobEndsItsWait) {
  TWaitingJob job;
  auto* timer = new TTimer(form_);
  timer->SetInterval(100);
  timer->SetOnTimer(TNotifyEvent(&job, &TWaitingJob::Timer1Timer));
  ShowForm();
  EXPECT_TRUE(WaitForTerminate(30));
  EXPECT_TRUE(job.ran);
  EXPECT_TRUE(job.saw_terminate);
}

TEST_F(WindowFrontEndTest, IdleWaitDoesNotSpinWithTheWindowOpen) {
  ShowForm();
  const double cpu_before = ProcessCpuMs();
  const auto start = Clock::now();
  // An event of the window may end a wait early: the waits go on until 500 ms
  // have passed on the tick counter that their deadlines are set on.
  const uint64_t begun = SystemTickCount64();
  int waits = 0;
  for (uint64_t passed = 0; passed < 500; passed = SystemTickCount64() - begun, ++waits) {
    app_->IdleWait(static_cast<uint32_t>(500 - passed));
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const double cpu_ms = ProcessCpuMs() - cpu_before;
  EXPECT_LT(waits, 50) << "the wait returns without waiting";
  EXPECT_LT(waited.count(), 5000);
  EXPECT_LT(cpu_ms, 150) << "the wait spent " << cpu_ms << " ms of processor time";
}

TEST_F(WindowFrontEndTest, IdleWaitWakesForAHandOverFromAnotherThread) {
  ShowForm();
  bool ran = false;
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    app_->Synchronize([&] { ran = true; });
  });
  const auto start = Clock::now();
  app_->IdleWait(20000);
  const auto waited = support::RunningBetween(start, Clock::now());
  app_->ProcessMessages();
  other.join();
  EXPECT_TRUE(ran);
  EXPECT_LT(waited, std::chrono::seconds(10));
}

// Leaves a picture of the window in the build folder for people to look at.
TEST_F(WindowFrontEndTest, WritesAScreenshotOfTheWindow) {
  if (std::system("command -v import >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ImageMagick";
  edit1_->SetText("0612345678");
  memo1_->SetText(
      "Bonjour \xE0 tous, rendez-vous demain \xE0 10 h devant la gare ; n'oubliez pas les "
      "billets et le pique-nique. \xC0 bient\xF4t !");
  bar_->SetPosition(6);
  status_->SetSimpleText("Envoi du message au serveur...");
  ShowForm();
  const std::string path = std::string(OSTREL_BINARY_DIR) + "/ostrel-window.png";
  std::filesystem::remove(path);
  X("import -window", "'" + path + "'");
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_GT(std::filesystem::file_size(path), 1000u);
}

// FLTK keeps the display it has opened, so the missing display is looked at
// in a fresh process of its own: the toolkit would end the process there.
TEST(WindowFrontEndSelection, WithoutADisplayThereIsNoWindowFrontEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DISPLAY", ":65000", 1);
        std::exit(TWindowFrontEnd::Create(ApplicationWindowHost()) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// An alert box runs a wait loop of the toolkit's own, which only its button
// ends. The display going away while it shows ends that loop too and asks the
// application to terminate, so the call behind it can stop; the server here
// is one of the test's own, in a fresh process, since a lost display stays
// lost for the process.
TEST(WindowFrontEndDisplayLoss, EndsAnAlertShownAtThatMomentAndAsksToTerminate) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!TXvfb::Installed()) GTEST_SKIP() << "Xvfb is not available";
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
  EXPECT_EXIT(
      {
        alarm(120);  // a loop that never ends fails the test instead of hanging it
        const auto fail = [](const char* why) {
          std::fprintf(stderr, "%s\n", why);
          std::exit(1);
        };
        TXvfb server;
        if (!server.Start()) fail("the private X server did not start");
        setenv("DISPLAY", server.Display().c_str(), 1);
        auto front_end = TWindowFrontEnd::Create(ApplicationWindowHost());
        if (!front_end) fail("the private X server cannot be opened");
        TApplication app(std::move(front_end));
        app.SetTitle("Ostrel");
        auto* form = new TForm(&app);
        form->SetCaption(kCaption);
        form->SetClientSize(474, 196);
        app.FrontEnd().Show(*form);
        std::thread ender([&server] {
          const auto alert_shown = [] {
            return !CommandOutput("xdotool search --onlyvisible --name '^Ostrel$' 2>/dev/null")
                        .empty();
          };
          const auto deadline = Clock::now() + std::chrono::seconds(60);
          while (Clock::now() < deadline && !alert_shown()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          server.Stop();
        });
        app.HandleException(Exception("Erreur"));
        ender.join();
        if (!app.Terminated()) fail("the lost display asked for no termination");
        // From then on the program goes on without the display, and without spinning.
        const double cpu_before = ProcessCpuMs();
        app.ProcessMessages();
        app.IdleWait(500);
        app.ProcessMessages();
        if (ProcessCpuMs() - cpu_before >= 150) fail("the wait without the display spins");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
