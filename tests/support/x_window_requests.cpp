#include "support/x_window_requests.h"

#include <X11/Xlib.h>

#include <functional>

namespace {

bool refused = false;

// A window that is gone is the server's error on this request only; Xlib's
// default handler would end the calling process for it.
int NoteRefusal(Display*, XErrorEvent*) {
  refused = true;
  return 0;
}

// Runs `request` on a connection of its own, closed at once: the caller need
// not have opened a window, and keeps no tie to the display afterwards.
bool OnOwnConnection(const std::function<void(Display*)>& request) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  refused = false;
  const auto previous = XSetErrorHandler(NoteRefusal);
  request(display);
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return !refused;
}

}  // namespace

bool SendWindowCloseRequest(unsigned long window) {
  return OnOwnConnection([window](Display* display) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
  });
}

bool DestroyWindow(unsigned long window) {
  return OnOwnConnection([window](Display* display) { XDestroyWindow(display, window); });
}
