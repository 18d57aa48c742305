// X protocol errors without ending the process. Xlib's default handler exits on any error; a
// window that vanishes between two requests is normal on a desktop. The backend's own
// connections register here and read their errors back after an XSync; errors on connections
// not registered here go to the handler that was installed before (GTK's, or another engine's).
// Any thread; each Display is still used by one thread at a time.
#pragma once

#include <X11/Xlib.h>

namespace sorvane::platform::linux_backend {

// Starts recording errors for `display` in the registry of x11_connection.cpp (one process-wide
// handler for every connection of the backend).
void watch_x_errors(Display* display);
// Stops recording for `display` (call before XCloseDisplay).
void unwatch_x_errors(Display* display);
// The first error code recorded for `display` since the last call (0 when none), and clears it.
// Call after XSync so that the replies of the requests in question have arrived.
unsigned char take_x_error(Display* display);

}  // namespace sorvane::platform::linux_backend
