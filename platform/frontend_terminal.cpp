// The terminal front end: one line on standard error, redrawn in place, with a
// bar for the progress and the latest status text. Nothing is written when
// standard error is not a terminal.

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/controls.h"
#include "platform/frontend.h"
#include "platform/text.h"

namespace {

constexpr int kBarCells = 20;
constexpr int kDefaultColumns = 80;
constexpr char kClearToEnd[] = "\x1b[K";

// Bytes that would move the cursor or start a terminal command (the five
// bytes Windows-1252 leaves undefined become C1 controls in UTF-8): a status
// text may carry what the remote server sent.
bool IsControl(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F || byte == 0x81 || byte == 0x8D || byte == 0x8F ||
         byte == 0x90 || byte == 0x9D;
}

std::string Printable(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); }, ' ');
  return text;
}

std::string Bar(int min, int max, int position) {
  const int range = max - min;
  const int filled = range <= 0 ? 0 : std::clamp(position - min, 0, range) * kBarCells / range;
  return "[" + std::string(filled, '#') + std::string(kBarCells - filled, '-') + "] ";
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
    if (drawn_) Write(std::string("\r") + kClearToEnd);
    TFrontEnd::ShowException(message);
    if (!drawn_) return;
    written_.clear();
    Draw();
  }

  void Close() override {
    if (drawn_) Write("\n");
    drawn_ = false;
    shown_ = false;
    written_.clear();
  }

 private:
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
    std::string line = (has_bar_ ? Bar(min_, max_, position_) : "") + Printable(text_);
    // One column stays free: a full line would leave the cursor waiting to wrap.
    line.resize(std::min<size_t>(line.size(), Columns() - 1));
    if (line == written_) return;
    written_ = line;
    Write("\r" + Cp1252ToUtf8(line) + kClearToEnd);
    drawn_ = true;
  }

  static int Columns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kDefaultColumns;
    return size.ws_col;
  }

  static void Write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A terminal that went away: the program carries on without its line.
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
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
