// `WindowInfo`: the one description of another process's window (application name, title,
// window id) that the route choice, the inject target, the SPEAKING lock and the pump share,
// and `describe_window`, which builds it. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/windows.hpp"

namespace sorvane::focus {

struct WindowInfo {
  // The executable's file name without a final ".exe" (the window's program name under an
  // interpreter, see `app_name`); empty when it cannot be found.
  std::string app;
  // The window's title; empty when it has none.
  std::string title;
  platform::WindowId hwnd = 0;

  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// `text` without a final ".exe" in any letter case (a file named ".exe" gives "").
std::string strip_exe_suffix(std::string_view text);
// The application name of the window's process: the last component of its executable's path
// (separators "/" and "\"), without ".exe"; empty when anything is unknown.
std::string process_image_path(platform::Windows& windows, platform::WindowId window);
// The executable is an interpreter (python3, perl, ruby, node, java, sh, bash …; a version
// suffix such as "3.11" is ignored), so it does not name the application it runs.
bool is_interpreter(std::string_view exe);
// The application name of a window: the executable's name, except under an interpreter, where
// the name the window gives its program (WM_CLASS instance, lower-cased) names the application,
// so that terminator or guake are recognised and learning is kept per application.
std::string app_name(platform::Windows& windows, platform::WindowId window);
// The window's title; empty when it has none or it cannot be read.
std::string window_title(platform::Windows& windows, platform::WindowId window);
// None for no window and for a window of this process (a window whose pid is unknown is
// described like any other).
std::optional<WindowInfo> describe_window(platform::Windows& windows, platform::WindowId window);
// The same on the process's desktop.
std::optional<WindowInfo> describe_window(platform::WindowId window);

}  // namespace sorvane::focus
