#pragma once
// The window front end's connection to the X server, and what a lost one
// becomes: when the server goes away (it ended, or a client had the
// connection killed) or the main window is refused (another client destroyed
// it), the host is asked to terminate the application, as when the window is
// closed, so the call ends by its own rules and writes its files.

class TWindowHost;

/// Opens the display that DISPLAY names and hands it to the toolkit; false
/// when it cannot be opened or is lost while the toolkit sets itself up.
/// A lost display is told to `host`, which outlives the display.
bool OpenWindowDisplay(TWindowHost& host);

/// The X window whose errors mean that the window is gone; 0 for none.
void WatchWindow(unsigned long window);

/// True once the connection to the server is lost: from then on the toolkit
/// must not be called. An alert box shown at that moment is closed, so that
/// its wait returns to the program.
bool WindowDisplayLost();
