// The terminal front end drawing into a real terminal: a pane of a private
// tmux server, whose screen the test reads back. While a test draws, its
// standard error is the pane's terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/classlib/application.h"
#include "platform/classlib/controls.h"
#include "platform/classlib/frontend.h"
#include "support/command_output.h"

namespace {

constexpr int kColumns = 60;

// Waits up to ten seconds for the child `pid` to end, then kills it.
void Reap(pid_t pid) {
  if (pid <= 0) return;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A detached tmux session on a server of its own, its one pane running a
// program that leaves the terminal alone. The test program adopts the server
// and the pane's program, which tmux detaches, so that it can see both end.
class TTmuxPane {
 public:
  bool Start() {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) return false;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    socket_ = "ostrel-test-" + std::to_string(getpid());
    Tmux("new-session -d -s line -x " + std::to_string(kColumns) + " -y 6 'sleep 600'");
    tty_ = Trim(Tmux("display-message -p -t line '#{pane_tty}'"));
    server_ = std::atoi(Tmux("display-message -p -t line '#{pid}'").c_str());
    pane_program_ = std::atoi(Tmux("display-message -p -t line '#{pane_pid}'").c_str());
    return !tty_.empty();
  }
  ~TTmuxPane() {
    if (socket_.empty()) return;
    Tmux("kill-server");
    Reap(server_);
    Reap(pane_program_);
  }

  const std::string& Tty() const { return tty_; }

  std::vector<std::string> Screen() {
    std::vector<std::string> lines;
    std::istringstream screen(Tmux("capture-pane -p -t line"));
    for (std::string line; std::getline(screen, line);) lines.push_back(line);
    return lines;
  }

  /// Reads the screen until its first line is `expected` or time is up.
  std::vector<std::string> ScreenOnceFirstLineIs(const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> lines = Screen();
    while ((lines.empty() || lines[0] != expected) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      lines = Screen();
    }
    return lines;
  }

  std::string Cursor() { return Trim(Tmux("display-message -p -t line '#{cursor_x},#{cursor_y}'")); }

 private:
  std::string Tmux(const std::string& command) {
    return CommandOutput("LANG=C.UTF-8 tmux -u -f /dev/null -L " + socket_ + " " + command + " 2>/dev/null");
  }
  static std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  std::string socket_;
  std::string tty_;
  pid_t server_ = -1;
  pid_t pane_program_ = -1;
};

// Standard error goes to `path` while the object lives.
class TStandardErrorTo {
 public:
  explicit TStandardErrorTo(const std::string& path) : saved_(dup(STDERR_FILENO)) {
    const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~TStandardErrorTo() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// A form with the progress bar and the status line, shown by the terminal
// front end while standard error is the pane's terminal.
class TerminalFrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pane_.Start()) GTEST_SKIP() << "tmux is not available";
    redirect_ = std::make_unique<TStandardErrorTo>(pane_.Tty());
    app_ = std::make_unique<TApplication>(CreateTerminalFrontEnd());
    form_ = new TForm(app_.get());
    label_ = new TLabel(form_);
    label_->SetCaption("Destinataire:");
    bar_ = new TProgressBar(form_);
    bar_->SetMax(11);
    status_ = new TStatusBar(form_);
    status_->SetSimplePanel(true);
    app_->FrontEnd().Show(*form_);
  }
  void TearDown() override {
    app_.reset();
    redirect_.reset();
  }

  // As the job does: the bar moves, then the notification repaints the status.
  void Step(int position, const std::string& text) {
    bar_->SetPosition(position);
    app_->ProcessMessages();
    status_->SetSimpleText(text);
    status_->Repaint();
  }

  TTmuxPane pane_;
  std::unique_ptr<TStandardErrorTo> redirect_;
  std::unique_ptr<TApplication> app_;
  TForm* form_ = nullptr;
  TLabel* label_ = nullptr;
  TProgressBar* bar_ = nullptr;
  TStatusBar* status_ = nullptr;
};

TEST_F(TerminalFrontEndTest, RedrawsOneLineInPlaceAndEndsIt) {
  Step(1, "Initialisation du modem");
  Step(5, "Connexion \xE9tablie, envoi");
  Step(11, "Message envoy\xE9");
  const auto screen = pane_.ScreenOnceFirstLineIs("[####################] Message envoyé");
  ASSERT_FALSE(screen.empty());
  EXPECT_EQ(screen[0], "[####################] Message envoyé");
  for (size_t i = 1; i < screen.size(); ++i) EXPECT_EQ(screen[i], "") << "line " << i;

  Step(5, "ERREUR: pas de porteuse");
  pane_.ScreenOnceFirstLineIs("[#########-----------] ERREUR: pas de porteuse");
  app_->FrontEnd().Close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pane_.Cursor() != "0,1" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(pane_.Cursor(), "0,1") << "the line is ended once";
  EXPECT_EQ(pane_.Screen()[0], "[#########-----------] ERREUR: pas de porteuse");
}

TEST_F(TerminalFrontEndTest, KeepsToOneLineWhateverTheText) {
  struct Row {
    const char* name;
    std::string text;
    std::string first_line;
  };
  const std::string bar = "[--------------------] ";
  const std::string long_text(200, 'x');
  const Row rows[] = {
      {"cut to the width", long_text, bar + std::string(kColumns - 1 - bar.size(), 'x')},
      {"controls blanked", "A\r\nB\x1b[2JC\x9D" "D", bar + "A  B [2JC D"},
      {"empty", "", "[--------------------]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    status_->SetSimpleText(row.text);
    status_->Repaint();
    const auto screen = pane_.ScreenOnceFirstLineIs(row.first_line);
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(screen[0], row.first_line);
    for (size_t i = 1; i < screen.size(); ++i) EXPECT_EQ(screen[i], "") << "line " << i;
  }
}

// Waits for the pane's cursor to reach `position` ("column,row"); returns where it is.
std::string CursorOnceAt(TTmuxPane& pane, const std::string& position) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pane.Cursor() != position && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pane.Cursor();
}

TEST_F(TerminalFrontEndTest, DiagnosticsStayAboveTheLineAndTheResultEndsIt) {
  Step(1, "Ouverture du port ...");
  app_->FrontEnd().ShowDiagnostic("/dev/ttyUSB0: Permission denied (EACCES)");
  Step(2, "R\xE9initialisation du modem...");
  app_->FrontEnd().ShowDiagnostic("the modem answered \"ERROR\"");
  Step(2, "ERREUR: Impossible de r\xE9initialiser le modem");
  app_->FrontEnd().ShowResult("22/12/2026 - 06:00:00 - Le message n'a pas pu \xEAtre envoy\xE9",
                              true);
  Step(0, "Le port de communication est ferm\xE9");  // nothing is drawn after the result
  app_->FrontEnd().Close();
  EXPECT_EQ(CursorOnceAt(pane_, "0,3"), "0,3");
  const auto screen = pane_.Screen();
  ASSERT_GE(screen.size(), 4u);
  EXPECT_EQ(screen[0], "/dev/ttyUSB0: Permission denied (EACCES)");
  EXPECT_EQ(screen[1], "the modem answered \"ERROR\"");
  EXPECT_EQ(screen[2], "22/12/2026 - 06:00:00 - Le message n'a pas pu être envoyé");
  EXPECT_EQ(screen[3], "");
}

TEST_F(TerminalFrontEndTest, LineWithoutAStatusGoesAwayAtTheEnd) {
  app_->FrontEnd().ShowDiagnostic("Usage: ostrel RECIPIENT WORD...");
  pane_.ScreenOnceFirstLineIs("Usage: ostrel RECIPIENT WORD...");
  app_->FrontEnd().Close();
  EXPECT_EQ(CursorOnceAt(pane_, "0,1"), "0,1");
  const auto screen = pane_.Screen();
  ASSERT_GE(screen.size(), 2u);
  EXPECT_EQ(screen[0], "Usage: ostrel RECIPIENT WORD...");
  EXPECT_EQ(screen[1], "");
}

// Off a terminal no line is drawn; causes wait for the end, and only a failed
// run writes them, with its result line; warnings go out at once.
TEST(TerminalFrontEnd, OffATerminalOnlyAFailedRunSaysWhy) {
  const std::string result = "22/12/2026 - 06:00:00 - Le message n'a pas pu \xEAtre envoy\xE9";
  const struct {
    const char* name;
    bool terminal_front_end;
    bool failed;
    std::string result;
    std::string written;
  } rows[] = {
      {"sent", true, false, result, "changed\n"},
      {"failed", true, true, result,
       "changed\ncause 1\ncause 2\n22/12/2026 - 06:00:00 - Le message n'a pas pu \xC3\xAAtre "
       "envoy\xC3\xA9\n"},
      {"refused", true, true, "", "changed\ncause 1\ncause 2\n"},
      {"failed without a front end", false, true, "", "changed\ncause 1\ncause 2\n"},
      {"sent without a front end", false, false, result, "changed\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    char path[] = "/tmp/ostrel-terminal-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
      TStandardErrorTo redirect(path);
      TApplication app(row.terminal_front_end ? CreateTerminalFrontEnd()
                                              : std::make_unique<TFrontEnd>());
      auto* form = new TForm(&app);
      auto* status = new TStatusBar(form);
      app.FrontEnd().Show(*form);
      status->SetSimpleText("Initialisation du modem");
      status->Repaint();
      app.FrontEnd().ShowDiagnostic("cause 1");
      app.FrontEnd().ShowWarning("changed");
      app.FrontEnd().ShowDiagnostic("cause 2");
      app.FrontEnd().ShowResult(row.result, row.failed);
      app.FrontEnd().Close();
    }
    std::ifstream written(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), row.written);
    std::remove(path);
  }
}

}  // namespace
