#include "platform/window/window_display.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include "platform/classlib/window_module.h"

namespace {

bool lost = false;
unsigned long watched_window = 0;
TWindowHost* close_host = nullptr;

void RequestClose() {
  if (close_host) close_host->Terminate();
}

// A wait loop of the toolkit's own (an alert box) ends only when its window
// goes: hiding it costs a few requests, which Xlib drops, and the loop then
// returns to the program, which sees the close request. The dead connection
// stays readable, so that loop's wait returns at once.
void EndToolkitWait(void*) {
  if (Fl_Window* modal = Fl::modal()) modal->hide();
}

// Xlib calls this when the connection fails, then the exit handler below;
// both run on the main thread, inside a call into the toolkit. Only flags are
// set here; the rest waits until the toolkit is out of Xlib.
int OnConnectionLost(Display*) {
  lost = true;
  RequestClose();
  Fl::add_timeout(0.0, EndToolkitWait);
  return 0;
}

// Returning, instead of ending the process as Xlib's own handler does, lets
// the program finish the call without the display. Xlib then drops later
// requests on that connection only while they fit its request buffer, so the
// toolkit is left alone from then on.
void ContinueWithoutDisplay(Display*, void*) {}

// Xlib's own handler ends the process at any refused request. The window
// only shows, so a refusal about anything else (the window's back buffer,
// gone with it) costs at most a picture.
int OnRequestError(Display*, XErrorEvent* error) {
  if (watched_window != 0 && error->resourceid == watched_window) RequestClose();
  return 0;
}

}  // namespace

bool OpenWindowDisplay(TWindowHost& host) {
  close_host = &host;
  if (fl_display) return !lost;
  // The toolkit ends the process when it cannot open the display itself, so
  // the display is opened here first and handed over. Opened this way, the
  // toolkit leaves Xlib's handlers, which end the process: ours go in before
  // the toolkit's first round trips to the server.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XSetIOErrorHandler(OnConnectionLost);
  XSetIOErrorExitHandler(display, ContinueWithoutDisplay, nullptr);
  XSetErrorHandler(OnRequestError);
  fl_open_display(display);
  // A server that went away meanwhile is no display to show a window on.
  return !lost;
}

void WatchWindow(unsigned long window) { watched_window = window; }

bool WindowDisplayLost() { return lost; }
