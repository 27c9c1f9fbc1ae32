#include "platform/window/frontend_window.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Multiline_Output.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/fl_ask.H>
#include <FL/x.H>

#include <algorithm>

#include "platform/classlib/controls.h"
#include "platform/classlib/window_module.h"
#include "platform/system/text.h"
#include "platform/window/window_display.h"
#include "platform/window/window_font.h"
#include "platform/window/window_text_box.h"

namespace {

// The name a desktop shows for the program (task bar, window list): its
// class, as instance and class name, and the window's icon name.
constexpr const char kWindowClass[] = "ostrel";  // the toolkit capitalises the class name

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

// The doorbell and the timer only wake: emptying them here keeps a wait that
// FLTK runs by itself (an alert box) from spinning; the application looks at
// its queue after every wait anyway.
void DrainFd(int fd, void* host) { static_cast<TWindowHost*>(host)->DrainWakeUp(fd); }

void OnWindowClose(Fl_Widget*, void* host) {
  // FLTK closes a window on Escape; a dialog of this program does not.
  if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
  static_cast<TWindowHost*>(host)->Terminate();
}

// The widgets of a window whose display is gone: freeing them would talk to
// the server, so they stay, reachable, until the process ends.
std::vector<Fl_Window*> abandoned_windows;

template <typename Field>
Field* NewField(int x, int y, int w, int h) {
  // Read-only whatever the control says: the program never reads a field back.
  auto* field = new Field(x, y, w, h);
  field->textsize(kFontSize);
  field->textfont(FL_HELVETICA);
  return field;
}

void Place(Fl_Widget& widget, int x, int y, int w, int h) {
  if (widget.x() == x && widget.y() == y && widget.w() == w && widget.h() == h) return;
  widget.resize(x, y, w, h);
  if (widget.window()) widget.window()->redraw();
}

// A label grows to its text, as an auto-sized label does: the window's font
// is wider than the one the layout was made for.
void UpdateLabel(TTextBox& box, const TLabel& label) {
  box.SetText(Cp1252ToUtf8(label.Caption()));
  Place(box, label.Left(), label.Top(), std::max(label.Width(), box.TextWidth()), label.Height());
}

void UpdateMemo(Fl_Multiline_Output& field, const TMemo& memo) {
  field.wrap(memo.WordWrap());
  field.value(MemoDisplayText(memo.Text()).c_str());
}

void UpdateBar(Fl_Progress& bar, const TProgressBar& progress) {
  bar.minimum(static_cast<float>(progress.Min()));
  bar.maximum(static_cast<float>(progress.Max()));
  const int position = std::clamp(progress.Position(), std::min(progress.Min(), progress.Max()),
                                  std::max(progress.Min(), progress.Max()));
  bar.value(static_cast<float>(position));
}

}  // namespace

std::unique_ptr<TWindowFrontEnd> TWindowFrontEnd::Create(TWindowHost& host) {
  if (!OpenWindowDisplay(host)) return nullptr;
  return std::unique_ptr<TWindowFrontEnd>(new TWindowFrontEnd(host));
}

TWindowFrontEnd::~TWindowFrontEnd() {
  Close();
  if (wake_fd_ >= 0) Fl::remove_fd(wake_fd_);
  if (timer_fd_ >= 0) Fl::remove_fd(timer_fd_);
}

void TWindowFrontEnd::Show(TForm& form) {
  Close();
  if (DisplayGone()) return;
  window_ = new Fl_Double_Window(form.ClientWidth(), form.ClientHeight());
  window_->callback(OnWindowClose, &host_);
  window_->xclass(kWindowClass);
  if (const std::string title = host_.Title(); !title.empty()) {
    icon_name_ = Cp1252ToUtf8(title);
    window_->iconlabel(icon_name_.c_str());
  }
  for (int i = 0; i < form.ComponentCount(); ++i) {
    if (auto* control = dynamic_cast<TControl*>(form.Components(i))) AddWidget(*control);
  }
  window_->end();
  UpdateForm(form);
  PlaceWindow(form);
  window_->show();
  WatchWindow(fl_xid(window_));
  if (IsFixedFrame(form.BorderStyle())) SetFixedFrameHints(*window_);
}

void TWindowFrontEnd::Repaint(TControl& control) {
  if (DisplayGone()) return;
  Update(control);
  Fl_Widget* widget = dynamic_cast<TForm*>(&control) ? window_ : WidgetOf(control);
  if (widget) widget->redraw();
  Fl::flush();
}

void TWindowFrontEnd::Invalidate(TControl& control) {
  if (DisplayGone()) return;
  Update(control);
}

bool TWindowFrontEnd::ProcessEvents() {
  if (DisplayGone()) return false;
  // FLTK does not say what Fl::check handled; whatever was pending before it is.
  const bool pending = Fl::ready() != 0;
  Fl::check();
  return pending;
}

void TWindowFrontEnd::Wait(int wake_fd, int timer_fd) {
  if (DisplayGone()) {
    TFrontEnd::Wait(wake_fd, timer_fd);
    return;
  }
  WatchFds(wake_fd, timer_fd);
  // Fl::wait() without a time returns at once while no window is shown.
  Fl::wait(1e20);
}

void TWindowFrontEnd::ShowException(const std::string& message) {
  if (DisplayGone()) {
    TFrontEnd::ShowException(message);
    return;
  }
  if (const std::string title = host_.Title(); !title.empty()) {
    title_ = Cp1252ToUtf8(title);
    fl_message_title(title_.c_str());
  }
  fl_alert("%s", Cp1252ToUtf8(message).c_str());
}

bool TWindowFrontEnd::HasWindow() const { return !display_left_; }

void TWindowFrontEnd::Close() {
  if (!window_) return;
  WatchWindow(0);
  if (DisplayGone()) return;
  window_->hide();
  delete window_;
  window_ = nullptr;
  shown_.clear();
  Fl::flush();
}

Fl_Widget* TWindowFrontEnd::WidgetOf(const TControl& control) const {
  for (const TShown& shown : shown_) {
    if (shown.control == &control) return shown.widget;
  }
  return nullptr;
}

bool TWindowFrontEnd::DisplayGone() {
  if (display_left_ || !WindowDisplayLost()) return display_left_;
  // The connection is dead: the toolkit must neither watch it nor draw on it.
  display_left_ = true;
  Fl::remove_fd(ConnectionNumber(fl_display));
  if (wake_fd_ >= 0) Fl::remove_fd(wake_fd_);
  if (timer_fd_ >= 0) Fl::remove_fd(timer_fd_);
  wake_fd_ = timer_fd_ = -1;
  if (window_) abandoned_windows.push_back(window_);
  window_ = nullptr;
  shown_.clear();
  return true;
}

void TWindowFrontEnd::AddWidget(TControl& control) {
  const int x = control.Left(), y = control.Top(), w = control.Width(), h = control.Height();
  Fl_Widget* widget = nullptr;
  TKind kind;
  if (dynamic_cast<TLabel*>(&control)) {
    widget = new TTextBox(FL_FLAT_BOX, x, y, w, h);
    kind = kLabel;
  } else if (dynamic_cast<TEdit*>(&control)) {
    widget = NewField<Fl_Output>(x, y, w, h);
    kind = kEdit;
  } else if (dynamic_cast<TMemo*>(&control)) {
    widget = NewField<Fl_Multiline_Output>(x, y, w, h);
    kind = kMemo;
  } else if (dynamic_cast<TProgressBar*>(&control)) {
    auto* bar = new Fl_Progress(x, y, w, h);
    bar->box(FL_THIN_DOWN_BOX);
    bar->selection_color(FL_SELECTION_COLOR);
    widget = bar;
    kind = kProgressBar;
  } else if (dynamic_cast<TStatusBar*>(&control)) {
    widget = new TTextBox(FL_THIN_DOWN_BOX, x, y, w, h);
    kind = kStatusBar;
  } else {
    return;
  }
  shown_.push_back({&control, kind, widget});
  Update(control);
}

void TWindowFrontEnd::Update(TControl& control) {
  if (!window_) return;
  if (auto* form = dynamic_cast<TForm*>(&control)) {
    UpdateForm(*form);
    return;
  }
  for (const TShown& shown : shown_) {
    if (shown.control == &control) UpdateWidget(shown, control);
  }
}

void TWindowFrontEnd::UpdateForm(TForm& form) {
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

void TWindowFrontEnd::PlaceWindow(const TForm& form) {
  if (form.Position() == poDesigned) {
    window_->position(form.Left(), form.Top());
  } else if (form.Position() == poScreenCenter) {
    int x, y, w, h;
    Fl::screen_xywh(x, y, w, h, 0);
    window_->position(x + (w - window_->w()) / 2, y + (h - window_->h()) / 2);
  }
}

void TWindowFrontEnd::UpdateWidget(const TShown& shown, TControl& control) {
  switch (shown.kind) {
    case kLabel:
      UpdateLabel(static_cast<TTextBox&>(*shown.widget), static_cast<TLabel&>(control));
      return;
    case kEdit:
      static_cast<Fl_Output*>(shown.widget)
          ->value(Cp1252ToUtf8(static_cast<TEdit&>(control).Text()).c_str());
      break;
    case kMemo:
      UpdateMemo(static_cast<Fl_Multiline_Output&>(*shown.widget), static_cast<TMemo&>(control));
      break;
    case kProgressBar:
      UpdateBar(static_cast<Fl_Progress&>(*shown.widget), static_cast<TProgressBar&>(control));
      break;
    case kStatusBar:
      UpdateStatus(static_cast<TTextBox&>(*shown.widget), static_cast<TStatusBar&>(control));
      return;
  }
  Place(*shown.widget, control.Left(), control.Top(), control.Width(), control.Height());
}

// A status bar runs along the bottom edge over the whole width.
void TWindowFrontEnd::UpdateStatus(TTextBox& box, const TStatusBar& status) {
  box.SetText(status.SimplePanel() ? Cp1252ToUtf8(status.SimpleText()) : std::string());
  Place(box, 0, window_->h() - status.Height(), window_->w(), status.Height());
}

void TWindowFrontEnd::WatchFds(int wake_fd, int timer_fd) {
  if (wake_fd == wake_fd_ && timer_fd == timer_fd_) return;
  if (wake_fd_ >= 0) Fl::remove_fd(wake_fd_);
  if (timer_fd_ >= 0) Fl::remove_fd(timer_fd_);
  Fl::add_fd(wake_fd, FL_READ, DrainFd, &host_);
  Fl::add_fd(timer_fd, FL_READ, DrainFd, &host_);
  wake_fd_ = wake_fd;
  timer_fd_ = timer_fd;
}
