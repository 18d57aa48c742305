// A plain top-level window on an X connection of its own, for the x11 tests and the benchmarks
// (which may not include X11 headers): created, mapped and destroyed on request, so that a window
// can vanish while the backend looks at it. One thread at a time.
#pragma once

#include <memory>
#include <string>

#include "platform/linux/x11_windows.hpp"
#include "util/result.hpp"

namespace sorvane::platform::linux_backend {

class X11ScratchWindows {
 public:
  static util::Result<std::unique_ptr<X11ScratchWindows>, XFailure> open();
  ~X11ScratchWindows();

  // Creates and maps a 200x100 window titled `title` (WM_NAME and _NET_WM_NAME); answers its id.
  XWindowId create(const std::string& title);
  // Creates the same window without mapping it (a window manager never activates it).
  XWindowId create_unmapped(const std::string& title);
  // Destroys it (errors ignored) and waits until the server has done so.
  void destroy(XWindowId w);

 private:
  struct Impl;
  explicit X11ScratchWindows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvane::platform::linux_backend
