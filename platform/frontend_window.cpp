// The window front end: an FLTK window for the main form, with one widget per
// control, drawn from the controls' data. The window only shows; the program
// takes no input from it but the close request.
//
// No control is ever reached through a stored pointer: a widget is updated
// only from the control handed to Show, Repaint or Invalidate, so a control
// freed while the window is open leaves its last look and nothing dangles.

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Multiline_Output.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/application.h"
#include "platform/controls.h"
#include "platform/frontend.h"
#include "platform/frontend_window.h"
#include "platform/text.h"

namespace {

// "MS Sans Serif" 8 points at 96 pixels per inch.
constexpr Fl_Fontsize kFontSize = 11;
constexpr int kTextMargin = 3;

// A text drawn as it is: unlike a widget label, an "@" does not start a
// symbol. The box is flat (a label) or sunken with a margin (a status line).
class TTextBox : public Fl_Box {
 public:
  TTextBox(Fl_Boxtype box, int x, int y, int w, int h)
      : Fl_Box(box, x, y, w, h, nullptr), margin_(box == FL_FLAT_BOX ? 0 : kTextMargin) {}

  const std::string& Text() const { return text_; }
  void SetText(const std::string& text) {
    if (text == text_) return;
    text_ = text;
    redraw();
  }
  /// The width the text needs.
  int TextWidth() const {
    fl_font(FL_HELVETICA, kFontSize);
    return static_cast<int>(fl_width(text_.c_str())) + 2 * margin_;
  }

 protected:
  void draw() override {
    draw_box();
    fl_push_clip(x() + margin_, y(), w() - 2 * margin_, h());
    fl_font(FL_HELVETICA, kFontSize);
    fl_color(active_r() ? FL_FOREGROUND_COLOR : fl_inactive(FL_FOREGROUND_COLOR));
    fl_draw(text_.c_str(), x() + margin_, y(), w() - 2 * margin_, h(), FL_ALIGN_LEFT, nullptr, 0);
    fl_pop_clip();
  }

 private:
  std::string text_;
  int margin_;
};

// Memo lines end with CR LF; the widget wants LF alone.
std::string MemoDisplayText(const std::string& cp1252) {
  std::string text = Cp1252ToUtf8(cp1252);
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

bool IsFixedFrame(TFormBorderStyle style) { return style != bsSizeable && style != bsSizeToolWin; }

// A window manager reads these to leave out the resize handles and the
// minimise and maximise boxes, and to refuse resizing and maximising.
void SetFixedFrameHints(Fl_Window& window) {
  enum : unsigned long { kFunctions = 1, kDecorations = 2 };
  enum : unsigned long { kFuncMove = 4, kFuncClose = 32 };
  enum : unsigned long { kDecorBorder = 2, kDecorTitle = 8, kDecorMenu = 16 };
  unsigned long hints[5] = {kFunctions | kDecorations, kFuncMove | kFuncClose,
                            kDecorBorder | kDecorTitle | kDecorMenu, 0, 0};
  const Atom property = XInternAtom(fl_display, "_MOTIF_WM_HINTS", False);
  XChangeProperty(fl_display, fl_xid(&window), property, property, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(hints), 5);
  XFlush(fl_display);
}

// The eventfd is only a doorbell: emptying it here keeps a wait that FLTK
// runs by itself (an alert box) from spinning; the application looks at its
// queue after every wait anyway.
void DrainFd(int fd, void*) {
  uint64_t count = 0;
  // Non-blocking: an empty counter just fails, which is fine.
  [[maybe_unused]] ssize_t got = read(fd, &count, sizeof(count));
}

void OnWindowClose(Fl_Widget*, void*) {
  // FLTK closes a window on Escape; a dialog of this program does not.
  if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
  if (Application) Application->Terminate();
}

class TWindowFrontEnd;
TWindowFrontEnd* active_front_end = nullptr;

class TWindowFrontEnd : public TFrontEnd {
 public:
  TWindowFrontEnd() { active_front_end = this; }
  ~TWindowFrontEnd() override {
    Close();
    if (wake_fd_ >= 0) Fl::remove_fd(wake_fd_);
    if (timer_fd_ >= 0) Fl::remove_fd(timer_fd_);
    if (active_front_end == this) active_front_end = nullptr;
  }

  void Show(TForm& form) override {
    Close();
    window_ = new Fl_Double_Window(form.ClientWidth(), form.ClientHeight());
    window_->callback(OnWindowClose);
    for (int i = 0; i < form.ComponentCount(); ++i) {
      if (auto* control = dynamic_cast<TControl*>(form.Components(i))) AddWidget(*control);
    }
    window_->end();
    UpdateForm(form);
    PlaceWindow(form);
    window_->show();
    if (IsFixedFrame(form.BorderStyle())) SetFixedFrameHints(*window_);
  }

  void Repaint(TControl& control) override {
    Update(control);
    Fl_Widget* widget = dynamic_cast<TForm*>(&control) ? window_ : WidgetOf(control);
    if (widget) widget->redraw();
    Fl::flush();
  }

  void Invalidate(TControl& control) override { Update(control); }

  bool ProcessEvents() override {
    // FLTK does not say what Fl::check handled; whatever was pending before it is.
    const bool pending = Fl::ready() != 0;
    Fl::check();
    return pending;
  }

  void Wait(int wake_fd, int timer_fd) override {
    WatchFds(wake_fd, timer_fd);
    // Fl::wait() without a time returns at once while no window is shown.
    Fl::wait(1e20);
  }

  void ShowException(const std::string& message) override {
    if (Application && !Application->Title().empty()) {
      title_ = Cp1252ToUtf8(Application->Title());
      fl_message_title(title_.c_str());
    }
    fl_alert("%s", Cp1252ToUtf8(message).c_str());
  }

  bool HasWindow() const override { return true; }

  void Close() override {
    if (!window_) return;
    window_->hide();
    delete window_;
    window_ = nullptr;
    shown_.clear();
    Fl::flush();
  }

  std::optional<TShownControl> Describe(const TControl& control) const;
  Fl_Window* Window() const { return window_; }

 private:
  struct TShown {
    const TControl* control;
    TShownKind kind;
    Fl_Widget* widget;
  };

  void AddWidget(TControl& control) {
    const int x = control.Left(), y = control.Top(), w = control.Width(), h = control.Height();
    Fl_Widget* widget = nullptr;
    TShownKind kind;
    if (dynamic_cast<TLabel*>(&control)) {
      widget = new TTextBox(FL_FLAT_BOX, x, y, w, h);
      kind = skLabel;
    } else if (dynamic_cast<TEdit*>(&control)) {
      widget = NewField<Fl_Output>(x, y, w, h);
      kind = skEdit;
    } else if (dynamic_cast<TMemo*>(&control)) {
      widget = NewField<Fl_Multiline_Output>(x, y, w, h);
      kind = skMemo;
    } else if (dynamic_cast<TProgressBar*>(&control)) {
      auto* bar = new Fl_Progress(x, y, w, h);
      bar->box(FL_THIN_DOWN_BOX);
      bar->selection_color(FL_SELECTION_COLOR);
      widget = bar;
      kind = skProgressBar;
    } else if (dynamic_cast<TStatusBar*>(&control)) {
      widget = new TTextBox(FL_THIN_DOWN_BOX, x, y, w, h);
      kind = skStatusBar;
    } else {
      return;
    }
    shown_.push_back({&control, kind, widget});
    Update(control);
  }

  template <typename Field>
  static Field* NewField(int x, int y, int w, int h) {
    // Read-only whatever the control says: the program never reads a field back.
    auto* field = new Field(x, y, w, h);
    field->textsize(kFontSize);
    field->textfont(FL_HELVETICA);
    return field;
  }

  Fl_Widget* WidgetOf(const TControl& control) const {
    for (const TShown& shown : shown_) {
      if (shown.control == &control) return shown.widget;
    }
    return nullptr;
  }

  void Update(TControl& control) {
    if (!window_) return;
    if (auto* form = dynamic_cast<TForm*>(&control)) {
      UpdateForm(*form);
      return;
    }
    for (const TShown& shown : shown_) {
      if (shown.control == &control) UpdateWidget(shown, control);
    }
  }

  void UpdateForm(TForm& form) {
    window_->copy_label(Cp1252ToUtf8(form.Caption()).c_str());
    const int w = form.ClientWidth(), h = form.ClientHeight();
    if (window_->w() != w || window_->h() != h) window_->size(w, h);
    if (IsFixedFrame(form.BorderStyle())) {
      window_->size_range(w, h, w, h);
    } else {
      window_->size_range(1, 1);
    }
    window_->border(form.BorderStyle() != bsNone);
    for (int i = 0; i < form.ComponentCount(); ++i) {
      if (auto* control = dynamic_cast<TControl*>(form.Components(i))) Update(*control);
    }
  }

  void PlaceWindow(const TForm& form) {
    if (form.Position() == poDesigned) {
      window_->position(form.Left(), form.Top());
    } else if (form.Position() == poScreenCenter) {
      int x, y, w, h;
      Fl::screen_xywh(x, y, w, h, 0);
      window_->position(x + (w - window_->w()) / 2, y + (h - window_->h()) / 2);
    }
  }

  void UpdateWidget(const TShown& shown, TControl& control) {
    switch (shown.kind) {
      case skLabel:
        UpdateLabel(static_cast<TTextBox&>(*shown.widget), static_cast<TLabel&>(control));
        return;
      case skEdit:
        static_cast<Fl_Output*>(shown.widget)->value(
            Cp1252ToUtf8(static_cast<TEdit&>(control).Text()).c_str());
        break;
      case skMemo:
        UpdateMemo(static_cast<Fl_Multiline_Output&>(*shown.widget), static_cast<TMemo&>(control));
        break;
      case skProgressBar:
        UpdateBar(static_cast<Fl_Progress&>(*shown.widget), static_cast<TProgressBar&>(control));
        break;
      case skStatusBar:
        UpdateStatus(static_cast<TTextBox&>(*shown.widget), static_cast<TStatusBar&>(control));
        return;
    }
    Place(*shown.widget, control.Left(), control.Top(), control.Width(), control.Height());
  }

  // A label grows to its text, as an auto-sized label does: the window's font
  // is wider than the one the layout was made for.
  static void UpdateLabel(TTextBox& box, const TLabel& label) {
    box.SetText(Cp1252ToUtf8(label.Caption()));
    Place(box, label.Left(), label.Top(), std::max(label.Width(), box.TextWidth()), label.Height());
  }

  static void UpdateMemo(Fl_Multiline_Output& field, const TMemo& memo) {
    field.wrap(memo.WordWrap());
    field.value(MemoDisplayText(memo.Text()).c_str());
  }

  static void UpdateBar(Fl_Progress& bar, const TProgressBar& progress) {
    bar.minimum(static_cast<float>(progress.Min()));
    bar.maximum(static_cast<float>(progress.Max()));
    const int position = std::clamp(progress.Position(), std::min(progress.Min(), progress.Max()),
                                    std::max(progress.Min(), progress.Max()));
    bar.value(static_cast<float>(position));
  }

  // A status bar runs along the bottom edge over the whole width.
  void UpdateStatus(TTextBox& box, const TStatusBar& status) {
    box.SetText(status.SimplePanel() ? Cp1252ToUtf8(status.SimpleText()) : std::string());
    Place(box, 0, window_->h() - status.Height(), window_->w(), status.Height());
  }

  static void Place(Fl_Widget& widget, int x, int y, int w, int h) {
    if (widget.x() == x && widget.y() == y && widget.w() == w && widget.h() == h) return;
    widget.resize(x, y, w, h);
    if (widget.window()) widget.window()->redraw();
  }

  void WatchFds(int wake_fd, int timer_fd) {
    if (wake_fd == wake_fd_ && timer_fd == timer_fd_) return;
    if (wake_fd_ >= 0) Fl::remove_fd(wake_fd_);
    if (timer_fd_ >= 0) Fl::remove_fd(timer_fd_);
    Fl::add_fd(wake_fd, FL_READ, DrainFd);
    Fl::add_fd(timer_fd, FL_READ, DrainFd);
    wake_fd_ = wake_fd;
    timer_fd_ = timer_fd;
  }

  Fl_Double_Window* window_ = nullptr;
  std::vector<TShown> shown_;
  int wake_fd_ = -1;
  int timer_fd_ = -1;
  std::string title_;
};

std::optional<TShownControl> TWindowFrontEnd::Describe(const TControl& control) const {
  for (const TShown& shown : shown_) {
    if (shown.control != &control) continue;
    const Fl_Widget& widget = *shown.widget;
    TShownControl result;
    result.kind = shown.kind;
    result.left = widget.x();
    result.top = widget.y();
    result.width = widget.w();
    result.height = widget.h();
    if (auto* box = dynamic_cast<const TTextBox*>(&widget)) result.text = box->Text();
    if (auto* field = dynamic_cast<const Fl_Input_*>(&widget)) {
      result.text = field->value();
      result.read_only = field->readonly() != 0;
      result.word_wrap = field->wrap() != 0;
    }
    if (auto* bar = dynamic_cast<const Fl_Progress*>(&widget)) {
      result.minimum = bar->minimum();
      result.maximum = bar->maximum();
      result.position = bar->value();
    }
    return result;
  }
  return std::nullopt;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps its configuration and the fonts FLTK has loaded until the
// process ends; the leak checker is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

std::unique_ptr<TFrontEnd> CreateWindowFrontEnd() {
  if (!fl_display) {
    // FLTK ends the process when it cannot open the display itself, so the
    // display is opened here first and handed over.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    fl_open_display(display);
  }
  return std::make_unique<TWindowFrontEnd>();
}

std::optional<TShownControl> ShownControl(const TControl& control) {
  if (!active_front_end) return std::nullopt;
  return active_front_end->Describe(control);
}

unsigned long ShownWindowId() {
  if (!active_front_end || !active_front_end->Window()) return 0;
  return fl_xid(active_front_end->Window());
}

namespace {

void SendCloseRequest(Display* display, unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

}  // namespace

bool SendWindowCloseRequest() {
  const unsigned long window = ShownWindowId();
  if (!window) return false;
  SendCloseRequest(fl_display, window);
  return true;
}

bool SendWindowCloseRequest(unsigned long window) {
  // A connection of its own, closed at once: the caller need not have opened
  // a window, and keeps no tie to the display afterwards.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  // A window that is gone is the server's error on this request only; Xlib's
  // default handler would end the calling process for it.
  static bool refused;
  refused = false;
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
    refused = true;
    return 0;
  });
  SendCloseRequest(display, window);
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return !refused;
}
