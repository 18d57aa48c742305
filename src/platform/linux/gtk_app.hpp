// The window shell's GTK3 + WebKitGTK backend: `gtk_shell_builder` builds the application object
// that `run` drives (windows from the generated context, the page bridge, the tray, message
// boxes, the autostart and shell-open plugins). Also the GIO shell-open used by the plugin.
// Threads: the builder runs on the thread that becomes the main thread; the rest follows
// platform/window_shell.hpp.
#pragma once

#include <string>

#include "platform/window_shell.hpp"

namespace sorvane::platform::linux_backend {

Builder gtk_shell_builder();

// Opens an https address, or an existing folder (as its file:// address), with the desktop's
// default handler through GIO; never through a shell. Any thread.
ShellStatus gio_shell_open(const std::string& path_or_url);

}  // namespace sorvane::platform::linux_backend
