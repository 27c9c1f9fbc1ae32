#pragma once
// The controls, as plain data that the front end draws and tests can read.

#include <string>

#include "platform/classlib/classes.h"

class TControl : public TComponent {
 public:
  explicit TControl(TComponent* owner) : TComponent(owner) {}

  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetBounds(int left, int top, int width, int height);
  int TabOrder() const { return tab_order_; }
  void SetTabOrder(int tab_order) { tab_order_ = tab_order; }

  /// Draws the control at once.
  void Repaint();

 protected:
  /// Asks the front end to draw the control when it next handles its events.
  void Invalidate();

 private:
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  int tab_order_ = -1;
};

enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum TBorderIcon : unsigned { biSystemMenu = 1, biMinimize = 2, biMaximize = 4, biHelp = 8 };
enum TPosition { poDesigned, poDefault, poScreenCenter };

class TForm : public TControl {
 public:
  /// A form owned by the application registers with it; the first is the main form.
  explicit TForm(TComponent* owner);

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);
  int ClientWidth() const { return client_width_; }
  int ClientHeight() const { return client_height_; }
  void SetClientSize(int width, int height);
  TFormBorderStyle BorderStyle() const { return border_style_; }
  void SetBorderStyle(TFormBorderStyle style) { border_style_ = style; }
  unsigned BorderIcons() const { return border_icons_; }
  void SetBorderIcons(unsigned icons) { border_icons_ = icons; }
  TPosition Position() const { return position_; }
  void SetPosition(TPosition position) { position_ = position; }
  const TNotifyEvent& OnShow() const { return on_show_; }
  void SetOnShow(const TNotifyEvent& handler) { on_show_ = handler; }

  /// Runs `OnShow`; called when the form becomes visible.
  void DoShow() { on_show_(this); }
  /// Closing the main form asks the application to terminate.
  void Close();

 private:
  std::string caption_;
  int client_width_ = 0, client_height_ = 0;
  TFormBorderStyle border_style_ = bsSizeable;
  unsigned border_icons_ = biSystemMenu | biMinimize | biMaximize;
  TPosition position_ = poDesigned;
  TNotifyEvent on_show_;
};

class TLabel : public TControl {
 public:
  using TControl::TControl;
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);

 private:
  std::string caption_;
};

class TEdit : public TControl {
 public:
  using TControl::TControl;
  const std::string& Text() const { return text_; }
  void SetText(const std::string& text);
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool read_only) { read_only_ = read_only; }

 private:
  std::string text_;
  bool read_only_ = false;
};

enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

class TMemo : public TControl {
 public:
  using TControl::TControl;
  /// The whole content.
  const std::string& Text() const { return text_; }
  void SetText(const std::string& text);
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool read_only) { read_only_ = read_only; }
  bool WantReturns() const { return want_returns_; }
  void SetWantReturns(bool want_returns) { want_returns_ = want_returns; }
  bool WordWrap() const { return word_wrap_; }
  void SetWordWrap(bool word_wrap) { word_wrap_ = word_wrap; }
  TScrollStyle ScrollBars() const { return scroll_bars_; }
  void SetScrollBars(TScrollStyle scroll_bars) { scroll_bars_ = scroll_bars; }

 private:
  std::string text_;
  bool read_only_ = false;
  bool want_returns_ = true;
  bool word_wrap_ = true;
  TScrollStyle scroll_bars_ = ssNone;
};

class TStatusBar : public TControl {
 public:
  using TControl::TControl;
  bool SimplePanel() const { return simple_panel_; }
  void SetSimplePanel(bool simple_panel) { simple_panel_ = simple_panel; }
  /// The one text shown over the whole width when `SimplePanel` is on.
  const std::string& SimpleText() const { return simple_text_; }
  void SetSimpleText(const std::string& text);

 private:
  bool simple_panel_ = false;
  std::string simple_text_;
};

class TProgressBar : public TControl {
 public:
  using TControl::TControl;
  int Min() const { return min_; }
  void SetMin(int min);
  int Max() const { return max_; }
  void SetMax(int max);
  int Position() const { return position_; }
  void SetPosition(int position);
  bool Smooth() const { return smooth_; }
  void SetSmooth(bool smooth) { smooth_ = smooth; }

 private:
  int min_ = 0, max_ = 100, position_ = 0;
  bool smooth_ = false;
};
