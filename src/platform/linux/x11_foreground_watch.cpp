// The foreground watch thread (see x11_foreground_watch.hpp).
#include "platform/linux/x11_foreground_watch.hpp"
#include "platform/linux/x11_connection.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <optional>

namespace sorvane::platform::linux_backend {

struct X11ForegroundWatch::Impl {
  std::unique_ptr<XConnection> conn;
  int wake_read = -1;
  int wake_write = -1;
  Callback on_change;

  ~Impl() {
    if (wake_read >= 0) {
      close(wake_read);
    }
    if (wake_write >= 0) {
      close(wake_write);
    }
  }

  // _NET_ACTIVE_WINDOW now; none when the property is not there.
  std::optional<Window> read_active() {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    XConnection::Trap trap(*conn);
    int st = XGetWindowProperty(conn->display(), conn->root(), conn->atom("_NET_ACTIVE_WINDOW"), 0,
                                1, False, XA_WINDOW, &actual, &format, &items, &after, &data);
    std::optional<Window> w;
    if (st == Success && actual == XA_WINDOW && format == 32 && items == 1 && data != nullptr) {
      w = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) {
      XFree(data);
    }
    trap.finish();
    return w;
  }

  void report(Window w) {
    util::run_catching_panic([&] { on_change(static_cast<XWindowId>(w)); });
  }

  void run() {
    Display* dpy = conn->display();
    const Atom active_atom = conn->atom("_NET_ACTIVE_WINDOW");
    XSelectInput(dpy, conn->root(), PropertyChangeMask);
    // Nothing counts as reported at the start: the window the property names then may be gone,
    // and the server gives its id to the next window of a new client.
    Window last = None;
    // When the 0 now standing was first seen; waiting_zero says whether one stands.
    bool waiting_zero = false;
    std::chrono::steady_clock::time_point zero_since{};
    for (;;) {
      bool changed = false;
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == PropertyNotify && ev.xproperty.window == conn->root() &&
            ev.xproperty.atom == active_atom) {
          changed = true;
        }
      }
      if (conn->dead()) {
        return;
      }
      auto now = std::chrono::steady_clock::now();
      if (changed) {
        Window w = read_active().value_or(None);
        if (w != None) {
          waiting_zero = false;
          if (w != last) {
            last = w;
            report(w);
          }
        } else if (!waiting_zero) {
          waiting_zero = true;
          zero_since = now;
        }
      }
      if (waiting_zero && now - zero_since >= kZeroHold) {
        waiting_zero = false;
        if (read_active().value_or(None) == None && last != None) {
          last = None;
          report(None);
        }
      }
      // Flushes, and takes in events that came along with a reply read just now (they may wait
      // in the library's buffers, where poll() does not see them).
      if (XPending(dpy) > 0) {
        continue;
      }
      int timeout = -1;
      if (waiting_zero) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            zero_since + kZeroHold - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0)) + 1;
      }
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_read, POLLIN, 0}};
      int n = poll(fds, 2, timeout);
      if (n > 0 && (fds[1].revents & POLLIN) != 0) {
        return;
      }
      if (n > 0 && (fds[0].revents & (POLLERR | POLLHUP)) != 0) {
        return;  // the server went away
      }
    }
  }
};

X11ForegroundWatch::~X11ForegroundWatch() {
  stop();
}

util::Result<util::Unit, XFailure> X11ForegroundWatch::start(Callback on_change) {
  if (thread_.joinable()) {
    return util::Err(XFailure{"the foreground watch already runs"});
  }
  auto conn = XConnection::open();
  if (conn.is_err()) {
    return util::Err(XFailure{conn.error()});
  }
  auto impl = std::make_shared<Impl>();
  impl->conn = std::move(conn).value();
  impl->on_change = std::move(on_change);
  {
    // The same judgement as the window queries make.
    auto windows = X11Windows::open();
    if (windows.is_err() || !windows.value()->has_active_window_hint()) {
      return util::Err(XFailure{"no window manager maintains _NET_ACTIVE_WINDOW"});
    }
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return util::Err(XFailure{"cannot create the watch's wake pipe"});
  }
  impl->wake_read = fds[0];
  impl->wake_write = fds[1];
  impl_ = impl;
  thread_ = util::spawn_named("x11-foreground-watch", [impl] { impl->run(); });
  return util::Ok(util::Unit{});
}

void X11ForegroundWatch::stop() {
  if (!thread_.joinable()) {
    return;
  }
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(impl_->wake_write, &byte, 1);
  thread_.join();
  impl_.reset();
}

}  // namespace sorvane::platform::linux_backend
