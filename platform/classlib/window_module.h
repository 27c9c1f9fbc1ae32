#pragma once
// The seam between the program and its window module, a shared object beside
// the program that holds the window front end and everything it maps (the
// toolkit, X11). The program loads it only when a window is to be shown.
//
// Nothing else crosses by symbol: the program exports none, and the module
// exports its factory alone. The program hands the factory a host, the one
// way back to the program's state (the application object); the module
// carries its own copy of the platform's stateless code it needs (the front
// end's plain behaviour, text conversion). The front end and the controls it
// draws cross as objects of the platform's classes, built by both sides from
// the same headers.

#include <string>

class TFrontEnd;

/// What the window module may ask of the program that loaded it.
class TWindowHost {
 public:
  /// The application's title (Windows-1252); empty without an application.
  virtual std::string Title() const = 0;
  /// Asks the application to terminate: the window was closed or its display lost.
  virtual void Terminate() = 0;
  /// Empties the wake-up or timer descriptor handed to the front end's wait,
  /// so that a wait the toolkit runs by itself does not spin on it.
  virtual void DrainWakeUp(int fd) = 0;

 protected:
  ~TWindowHost() = default;  // the program keeps its host for the whole run
};

/// The program's side: the host it hands the module, which lives as long as
/// the process.
TWindowHost& ApplicationWindowHost();

/// The module's file name, beside the program.
inline constexpr const char kWindowModuleName[] = "ostrel-window.so";
/// The name of the module's factory, its one exported symbol.
inline constexpr const char kWindowModuleFactory[] = "OstrelCreateWindowFrontEnd";

/// The module's side: makes the window front end on the display that DISPLAY
/// names, asking `host` for what it needs of the program; nullptr when that
/// display cannot be opened. The caller owns the result.
using TWindowModuleFactory = TFrontEnd* (*)(TWindowHost& host);
