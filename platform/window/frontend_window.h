#pragma once
// The window front end: an FLTK window for the main form, with one widget per
// control, drawn from the controls' data. The window only shows; the program
// takes no input from it but the close request. It lives in the window
// module (window_module.h), never in the program itself, and reaches the
// program only through the host it is made with.
//
// No control is ever reached through a stored pointer: a widget is updated
// only from the control handed to Show, Repaint or Invalidate, so a control
// freed while the window is open leaves its last look and nothing dangles.

#include <memory>
#include <string>
#include <vector>

#include "platform/classlib/frontend.h"

class Fl_Double_Window;
class Fl_Multiline_Output;
class Fl_Progress;
class Fl_Widget;
class TControl;
class TForm;
class TLabel;
class TMemo;
class TProgressBar;
class TStatusBar;
class TTextBox;
class TWindowHost;

class TWindowFrontEnd : public TFrontEnd {
 public:
  /// The front end on the display that DISPLAY names, asking `host` for what
  /// it needs of the program; nullptr when that display cannot be opened.
  /// `host` outlives the front end.
  static std::unique_ptr<TWindowFrontEnd> Create(TWindowHost& host);
  ~TWindowFrontEnd() override;

  void Show(TForm& form) override;
  void Repaint(TControl& control) override;
  void Invalidate(TControl& control) override;
  bool ProcessEvents() override;
  void Wait(int wake_fd, int timer_fd) override;
  void ShowException(const std::string& message) override;
  /// False once the display is lost.
  bool HasWindow() const override;
  void Close() override;

  /// The open window, or nullptr.
  Fl_Double_Window* Window() const { return window_; }
  /// The widget that shows `control` in the open window, or nullptr.
  Fl_Widget* WidgetOf(const TControl& control) const;

 private:
  enum TKind { kLabel, kEdit, kMemo, kProgressBar, kStatusBar };
  struct TShown {
    const TControl* control;
    TKind kind;
    Fl_Widget* widget;
  };

  explicit TWindowFrontEnd(TWindowHost& host) : host_(host) {}
  void AddWidget(TControl& control);
  void Update(TControl& control);
  void UpdateForm(TForm& form);
  void PlaceWindow(const TForm& form);
  void UpdateWidget(const TShown& shown, TControl& control);
  void UpdateStatus(TTextBox& box, const TStatusBar& status);
  void WatchFds(int wake_fd, int timer_fd);
  /// True once the display is lost; the first time, lets go of it.
  bool DisplayGone();

  TWindowHost& host_;
  Fl_Double_Window* window_ = nullptr;
  std::vector<TShown> shown_;
  int wake_fd_ = -1;
  int timer_fd_ = -1;
  bool display_left_ = false;
  std::string title_;
  std::string icon_name_;
};
