#pragma once
// What draws the controls: a window, a terminal line, or nothing. The
// application asks it to show the main form, to draw a control at once, to
// handle its own pending events and to wait for them.

#include <memory>
#include <string>
#include <vector>

class TControl;
class TForm;

class TFrontEnd {
 public:
  virtual ~TFrontEnd() = default;

  virtual void Show(TForm& /*form*/) {}
  /// Draws `control` at once.
  virtual void Repaint(TControl& /*control*/) {}
  /// Notes that `control` changed; it is drawn when events are next handled.
  virtual void Invalidate(TControl& /*control*/) {}
  /// Handles the front end's own pending events; true when there were any.
  virtual bool ProcessEvents() { return false; }
  /// Blocks until `wake_fd` or `timer_fd` is readable or an event of the
  /// front end arrives. The timer descriptor carries the wait's deadline.
  virtual void Wait(int wake_fd, int timer_fd);
  /// Reports an exception that escaped an event handler.
  virtual void ShowException(const std::string& message);
  /// One line of the diagnostic channel (UTF-8, already escaped): on
  /// standard error at once when that is a terminal, else kept for ShowResult.
  virtual void ShowDiagnostic(const std::string& line);
  /// A line about what the run changes of the caller's input (UTF-8,
  /// escaped): on standard error at once, terminal or not.
  virtual void ShowWarning(const std::string& line);
  /// The end of the run, with its result line (Windows-1252; empty when it
  /// has none). A failed run leaves the lines kept and the result line on
  /// standard error; a terminal has seen the lines already.
  virtual void ShowResult(const std::string& line, bool failed);
  /// True when a person can see and close a window.
  virtual bool HasWindow() const { return false; }
  /// The program is ending: leave the screen clean.
  virtual void Close() {}

 private:
  std::vector<std::string> kept_;  // diagnostic lines not shown yet
};

/// The front end that `OSTREL_UI` (window, terminal, none) or, without it, the
/// environment asks for: a window on a display, a line on a terminal, or nothing.
std::unique_ptr<TFrontEnd> CreateFrontEnd();

/// The window front end from the window module beside the program, or
/// nothing when this build has none, the module cannot be loaded (said on a
/// terminal) or no display can be opened.
std::unique_ptr<TFrontEnd> CreateWindowFrontEnd();
std::unique_ptr<TFrontEnd> CreateTerminalFrontEnd();
