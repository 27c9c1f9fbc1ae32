// The terminal front end: one line on standard error, redrawn in place, with a
// bar for the progress and the latest status text; diagnostic lines above it,
// and the result line in its place at the end. When standard error is not a
// terminal, no line is drawn and diagnostics go as without a front end.

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "platform/classlib/controls.h"
#include "platform/classlib/frontend.h"
#include "platform/system/console.h"
#include "platform/system/text.h"

namespace {

constexpr int kBarCells = 20;
constexpr int kDefaultColumns = 80;
constexpr std::string_view kClearToEnd = "\x1b[K";
constexpr std::string_view kClearLine = "\r\x1b[K";  // back to the start, then clear

// Bytes that would move the cursor or start a terminal command (the five
// bytes Windows-1252 leaves undefined become C1 controls in UTF-8): a status
// text may carry what the remote server sent.
bool IsControl(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F || byte == 0x81 || byte == 0x8D || byte == 0x8F ||
         byte == 0x90 || byte == 0x9D;
}

std::string Printable(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); },
      ' ');
  return text;
}

std::string Bar(int min, int max, int position) {
  const int range = max - min;
  const int filled = range <= 0 ? 0 : std::clamp(position - min, 0, range) * kBarCells / range;
  std::string bar = "[";
  bar.append(static_cast<size_t>(filled), '#').append(static_cast<size_t>(kBarCells - filled), '-');
  return bar.append("] ");
}

class TTerminalFrontEnd : public TFrontEnd {
 public:
  TTerminalFrontEnd() : on_terminal_(isatty(STDERR_FILENO)) {}

  void Show(TForm& form) override {
    for (int i = 0; i < form.ComponentCount(); ++i) {
      if (auto* control = dynamic_cast<TControl*>(form.Components(i))) Take(*control);
    }
    shown_ = true;
    Draw();
  }

  void Repaint(TControl& control) override {
    if (Take(control)) Draw();
  }

  void Invalidate(TControl& control) override {
    if (Take(control)) dirty_ = true;
  }

  bool ProcessEvents() override {
    if (dirty_) Draw();
    return false;
  }

  void ShowException(const std::string& message) override {
    if (drawn_) Write({kClearLine});
    TFrontEnd::ShowException(message);
    if (!drawn_) return;
    written_.clear();
    Draw();
  }

  void ShowDiagnostic(const std::string& line) override {
    if (!on_terminal_) return TFrontEnd::ShowDiagnostic(line);
    ShowAbove(line);
  }

  void ShowWarning(const std::string& line) override {
    if (!on_terminal_) return TFrontEnd::ShowWarning(line);
    ShowAbove(line);
  }

  // The result line takes the progress line's place, and nothing is drawn
  // after it; a run without one leaves the line to Close.
  void ShowResult(const std::string& line, bool failed) override {
    if (!on_terminal_) return TFrontEnd::ShowResult(line, failed);
    if (line.empty()) return;
    Write({"\r", Cp1252ToUtf8(Printable(line)), kClearToEnd, "\n"});
    drawn_ = false;
    shown_ = false;
    written_.clear();
  }

  void Close() override {
    // A line that never showed a status (a run that sent nothing) goes away.
    if (drawn_) Write({text_.empty() ? kClearLine : "\n"});
    drawn_ = false;
    shown_ = false;
    written_.clear();
  }

 private:
  // A line above the progress line, which is drawn again below it.
  void ShowAbove(const std::string& line) {
    Write({drawn_ ? kClearLine : "", line, "\n"});
    drawn_ = false;
    written_.clear();
    Draw();
  }

  // Copies what the line shows of `control`; true when it shows anything of it.
  bool Take(const TControl& control) {
    if (auto* bar = dynamic_cast<const TProgressBar*>(&control)) {
      has_bar_ = true;
      min_ = bar->Min();
      max_ = bar->Max();
      position_ = bar->Position();
      return true;
    }
    if (auto* status = dynamic_cast<const TStatusBar*>(&control)) {
      text_ = status->SimpleText();
      return true;
    }
    return false;
  }

  void Draw() {
    dirty_ = false;
    if (!on_terminal_ || !shown_) return;
    std::string line = has_bar_ ? Bar(min_, max_, position_) : std::string();
    line += Printable(text_);
    // One column stays free: a full line would leave the cursor waiting to wrap.
    line.resize(std::min<size_t>(line.size(), Columns() - 1));
    if (line == written_) return;
    written_ = line;
    Write({"\r", Cp1252ToUtf8(line), kClearToEnd});
    drawn_ = true;
  }

  static int Columns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kDefaultColumns;
    return size.ws_col;
  }

  // Joins the pieces into one write, so that a line never shows half drawn.
  static void Write(std::initializer_list<std::string_view> pieces) {
    std::string text;
    for (const std::string_view piece : pieces) text += piece;
    WriteStandardError(text);
  }

  const bool on_terminal_;
  bool shown_ = false;
  bool dirty_ = false;
  bool drawn_ = false;
  bool has_bar_ = false;
  int min_ = 0, max_ = 0, position_ = 0;
  std::string text_;
  std::string written_;  // the line as last written, in Windows-1252
};

}  // namespace

std::unique_ptr<TFrontEnd> CreateTerminalFrontEnd() {
  return std::make_unique<TTerminalFrontEnd>();
}
