#pragma once
// What other X clients do to a program's window, sent on a connection of
// their own to the display that DISPLAY names.

/// Sends the X window `window` the close request (WM_DELETE_WINDOW) that a
/// window manager sends when the user clicks the close box; false when the
/// display cannot be opened or has no such window.
bool SendWindowCloseRequest(unsigned long window);

/// Destroys the X window `window`, as any client may; false as above.
bool DestroyWindow(unsigned long window);
