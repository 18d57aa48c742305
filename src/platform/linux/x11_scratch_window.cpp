// Scratch windows for tests and benchmarks (see x11_scratch_window.hpp).
#include "platform/linux/x11_scratch_window.hpp"
#include "platform/linux/x11_connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace sorvane::platform::linux_backend {

struct X11ScratchWindows::Impl {
  std::unique_ptr<XConnection> conn;
};

util::Result<std::unique_ptr<X11ScratchWindows>, XFailure> X11ScratchWindows::open() {
  auto conn = XConnection::open();
  if (conn.is_err()) {
    return util::Err(XFailure{conn.error()});
  }
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(conn).value();
  return util::Ok(std::unique_ptr<X11ScratchWindows>(new X11ScratchWindows(std::move(impl))));
}

X11ScratchWindows::X11ScratchWindows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ScratchWindows::~X11ScratchWindows() = default;

XWindowId X11ScratchWindows::create(const std::string& title) {
  XWindowId w = create_unmapped(title);
  XConnection& c = *impl_->conn;
  XConnection::Trap trap(c);
  XMapWindow(c.display(), static_cast<Window>(w));
  trap.finish();
  return w;
}

XWindowId X11ScratchWindows::create_unmapped(const std::string& title) {
  XConnection& c = *impl_->conn;
  Display* dpy = c.display();
  XConnection::Trap trap(c);
  Window w = XCreateSimpleWindow(dpy, c.root(), 10, 10, 200, 100, 0, 0, 0);
  XStoreName(dpy, w, title.c_str());
  XChangeProperty(dpy, w, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  trap.finish();
  return w;
}

void X11ScratchWindows::destroy(XWindowId w) {
  XConnection& c = *impl_->conn;
  XConnection::Trap trap(c);
  XDestroyWindow(c.display(), static_cast<Window>(w));
  trap.finish();
}

}  // namespace sorvane::platform::linux_backend
