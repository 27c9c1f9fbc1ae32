#pragma once
// The open window of the application's window front end, read back from its
// widgets: tests look at the window through these.

#include <optional>
#include <string>

class TControl;

enum TShownKind { skLabel, skEdit, skMemo, skProgressBar, skStatusBar };

struct TShownControl {
  TShownKind kind = skLabel;
  int left = 0, top = 0, width = 0, height = 0;  // in the window's client area
  std::string text;                              // UTF-8, as drawn
  bool read_only = false;
  bool word_wrap = false;
  bool scroll_bars = false;
  double minimum = 0, maximum = 0, position = 0;  // progress bar only
};

/// The widget that shows `control` in the open window, if any.
std::optional<TShownControl> ShownControl(const TControl& control);

/// The X window of the main form; 0 when no window is open.
unsigned long ShownWindowId();

/// Sends the open window the close request that a window manager sends when
/// the user clicks the close box; false when none is open.
bool SendWindowCloseRequest();
