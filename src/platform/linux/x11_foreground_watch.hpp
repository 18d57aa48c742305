// The foreground tracker's source on X11: a thread with an X connection of its own that watches
// the root window's _NET_ACTIVE_WINDOW (PropertyNotify) and calls back with each new foreground
// window. The 0 that window managers set between two activations is held back until it has
// stood for a while; a repeat of the window last reported is not reported again.
// start() and stop() from any one thread; the callback runs on the watch thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/linux/x11_windows.hpp"
#include "util/result.hpp"

namespace sorvane::platform::linux_backend {

class X11ForegroundWatch {
 public:
  using Callback = std::function<void(XWindowId)>;

  // How long a 0 must stand before it is reported.
  static constexpr std::chrono::milliseconds kZeroHold{150};

  X11ForegroundWatch() = default;
  ~X11ForegroundWatch();
  X11ForegroundWatch(const X11ForegroundWatch&) = delete;
  X11ForegroundWatch& operator=(const X11ForegroundWatch&) = delete;

  // Opens the connection and starts the thread. Every change after it is reported (the
  // foreground at that moment is not). An error when there is no display or no window manager that
  // maintains _NET_ACTIVE_WINDOW, or when it already runs.
  util::Result<util::Unit, XFailure> start(Callback on_change);
  // Ends the thread and closes its connection; no callback runs after it returns. Must not be
  // called from the callback.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace sorvane::platform::linux_backend
