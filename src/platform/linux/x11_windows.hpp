// Windows and processes on X11: the foreground window (the window manager's _NET_ACTIVE_WINDOW),
// the process behind a window (X-Resource, which the server verifies), its executable from /proc,
// window titles, a verified activation, and the facts about the keyboard focus that X11 can give.
// One X connection of its own, guarded by a mutex: any thread may call any method. A window that
// vanishes during a call gives an error (or an empty answer where the method says so), never a
// crash.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace sorvane::platform::linux_backend {

using XWindowId = std::uint64_t;  // an X window id; 0 is none

struct XFailure {
  std::string text;        // what failed, e.g. "X error BadWindow (X_GetWindowAttributes) on 0x…"
  std::uint32_t code = 0;  // the X error code (BadWindow = 3); 0 when there was none
};

inline constexpr std::uint32_t kBadWindow = 3;

// What X11 can tell about where the keystrokes would go.
struct X11FocusFacts {
  // The X input focus (0 when none or PointerRoot).
  XWindowId focus = 0;
  // The focus lies inside the given foreground window's tree.
  bool focus_in_foreground = false;
  // A mapped override-redirect menu window (popup, drop-down, combo) of the foreground's process,
  // 0 when none: an open menu takes the keys.
  XWindowId menu_window = 0;
  // Another client holds an active keyboard grab (menus, drags, lock screens hold one).
  bool keyboard_grabbed = false;
  // The class part of the foreground's WM_CLASS; empty when it has none.
  std::string wm_class;
};

class X11Windows {
 public:
  // Opens the connection; the error says why (no display).
  static util::Result<std::unique_ptr<X11Windows>, XFailure> open();
  ~X11Windows();

  // True when a window manager announces _NET_ACTIVE_WINDOW (an EWMH window manager runs).
  bool has_active_window_hint();

  // The foreground window. With a window manager: _NET_ACTIVE_WINDOW; a 0 seen there is read
  // again for a short while, because window managers set 0 between two activations. Without one:
  // the top-level window that holds the input focus (or is under the pointer for PointerRoot).
  // 0 when there is none.
  XWindowId foreground();
  // One reading of _NET_ACTIVE_WINDOW without the debounce (0 when unset).
  XWindowId active_window_now();

  // The id of the process that created the window, as the server knows it (X-Resource); failing
  // that, the window's own _NET_WM_PID when WM_CLIENT_MACHINE names this host. 0 when unknown.
  std::uint32_t window_pid(XWindowId w);

  // _NET_WM_NAME, else WM_NAME, as UTF-8 (invalid bytes replaced). Empty when the window has
  // none; an error when the window does not exist.
  util::Result<std::string, XFailure> window_title(XWindowId w);
  // The instance part of WM_CLASS (the program's resource name); empty when it has none.
  util::Result<std::string, XFailure> window_instance(XWindowId w);

  // Asks the window manager to activate the window (a _NET_ACTIVE_WINDOW message with source
  // "pager", repeated every 250 ms) and waits until it is the active window and holds the input
  // focus, at most `limit`.
  // Ok(false) when that did not happen in time; an error when the window does not exist.
  // Without a window manager: raises the window and sets the input focus itself.
  util::Result<bool, XFailure> activate(XWindowId w, std::chrono::milliseconds limit);

  // The focus facts for the foreground window `fg`. An error when `fg` does not exist.
  util::Result<X11FocusFacts, XFailure> focus_facts(XWindowId fg);

  // Whether the window exists.
  bool exists(XWindowId w);

  // The executable of a process from /proc/PID/exe, without a " (deleted)" mark. The error is
  // the errno of the read (ENOENT: no such process; EACCES: another user's process).
  static util::Result<std::string, int> process_image_path(std::uint32_t pid);

 private:
  struct Impl;
  explicit X11Windows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvane::platform::linux_backend
