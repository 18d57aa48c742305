// Windows and processes on X11 (see x11_windows.hpp).
#include "platform/linux/x11_windows.hpp"
#include "platform/linux/x11_connection.hpp"
#include "util/text.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvane::platform::linux_backend {
namespace {

using namespace std::chrono_literals;

// Window managers set _NET_ACTIVE_WINDOW to 0 between two activations; a 0 is trusted only
// after it has stood this long.
constexpr auto kZeroDebounce = 60ms;
constexpr auto kPollStep = 5ms;
constexpr auto kActivationRepeat = 250ms;

struct Property {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  std::vector<unsigned char> bytes;  // format 8
  std::vector<unsigned long> longs;  // format 32 (Xlib hands them over as longs)
};

// One property, or none when it is absent or the request failed (the trap sees the failure).
std::optional<Property> get_property(XConnection& c, Window w, Atom prop, Atom type,
                                     long max_longs = 1 << 16) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(c.display(), w, prop, 0, max_longs, False, type, &actual, &format,
                                  &items, &after, &data);
  if (status != Success) {
    return std::nullopt;
  }
  if (actual == None) {
    if (data != nullptr) {
      XFree(data);
    }
    return std::nullopt;
  }
  Property p;
  p.type = actual;
  p.format = format;
  p.items = items;
  if (data != nullptr) {
    if (format == 32) {
      auto* longs = reinterpret_cast<unsigned long*>(data);
      p.longs.assign(longs, longs + items);
    } else if (format == 8) {
      p.bytes.assign(data, data + items);
    }
    XFree(data);
  }
  return p;
}

std::optional<Window> window_property(XConnection& c, Window w, const char* name) {
  auto p = get_property(c, w, c.atom(name), XA_WINDOW, 1);
  if (!p || p->format != 32 || p->longs.empty()) {
    return std::nullopt;
  }
  return static_cast<Window>(p->longs[0]);
}

std::optional<Window> parent_of(XConnection& c, Window w) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(c.display(), w, &root, &parent, &children, &n) == 0) {
    return std::nullopt;
  }
  if (children != nullptr) {
    XFree(children);
  }
  return parent;
}

// Whether `w` is `ancestor` or lies inside it.
bool inside(XConnection& c, Window w, Window ancestor) {
  for (int depth = 0; w != None && depth < 64; ++depth) {
    if (w == ancestor) {
      return true;
    }
    if (w == c.root()) {
      return false;
    }
    auto parent = parent_of(c, w);
    if (!parent) {
      return false;
    }
    w = *parent;
  }
  return false;
}

Window input_focus(XConnection& c) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(c.display(), &focus, &revert);
  return focus == PointerRoot ? None : focus;
}

std::string local_host_name() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    return {};
  }
  return buf;
}

}  // namespace

struct X11Windows::Impl {
  std::mutex mu;  // guards the connection
  std::unique_ptr<XConnection> conn;
  bool has_xres = false;

  XFailure failure(const std::vector<XErrorRecord>& errors) {
    return XFailure{conn->describe_first(errors), errors.empty() ? 0u : errors.front().error_code};
  }

  // Errors that concern `w` itself (or a broken connection); errors about other windows (which
  // may vanish while they are looked at) do not fail the call.
  static bool concerns(const std::vector<XErrorRecord>& errors, Window w) {
    return std::any_of(errors.begin(), errors.end(),
                       [w](const XErrorRecord& e) { return e.error_code == 0 || e.resource == w; });
  }

  // A window manager runs (_NET_SUPPORTING_WM_CHECK) and says it keeps _NET_ACTIVE_WINDOW (the
  // property itself appears only at the first activation).
  bool ewmh_locked() {
    XConnection::Trap trap(*conn);
    auto check = window_property(*conn, conn->root(), "_NET_SUPPORTING_WM_CHECK");
    auto supported = get_property(*conn, conn->root(), conn->atom("_NET_SUPPORTED"), XA_ATOM);
    trap.finish();
    if (!check || *check == None || !supported || supported->format != 32) {
      return false;
    }
    Atom active = conn->atom("_NET_ACTIVE_WINDOW");
    return std::find(supported->longs.begin(), supported->longs.end(), active) !=
           supported->longs.end();
  }

  Window active_locked() {
    XConnection::Trap trap(*conn);
    auto w = window_property(*conn, conn->root(), "_NET_ACTIVE_WINDOW");
    trap.finish();
    return w.value_or(None);
  }

  // Without a window manager: the child of the root that holds the focus.
  Window focus_toplevel_locked() {
    XConnection::Trap trap(*conn);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(conn->display(), &focus, &revert);
    if (focus == PointerRoot) {
      Window root_ret = None;
      Window child = None;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned int mask = 0;
      XQueryPointer(conn->display(), conn->root(), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
      focus = child;
    }
    Window top = None;
    for (int depth = 0; focus != None && focus != conn->root() && depth < 64; ++depth) {
      auto parent = parent_of(*conn, focus);
      if (!parent) {
        top = None;
        break;
      }
      if (*parent == conn->root()) {
        top = focus;
        break;
      }
      focus = *parent;
    }
    auto errors = trap.finish();
    return errors.empty() ? top : None;
  }

  // The resource-id base of the client that created `w` (0 when unknown).
  XID client_base_locked(Window w) {
    if (!has_xres || w == None) {
      return 0;
    }
    XResClientIdSpec spec{w, XRES_CLIENT_ID_XID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    XConnection::Trap trap(*conn);
    XID base = 0;
    if (XResQueryClientIds(conn->display(), 1, &spec, &count, &values) == Success &&
        values != nullptr) {
      for (long i = 0; i < count; ++i) {
        if (values[i].spec.mask & XRES_CLIENT_ID_XID_MASK) {
          base = values[i].spec.client;
        }
      }
      XResClientIdsDestroy(count, values);
    }
    trap.finish();
    return base;
  }

  // Sends the activation request (or, without a window manager, raises and focuses the window).
  util::Result<util::Unit, XFailure> request_activation(Window w);

  std::uint32_t pid_locked(Window w) {
    if (w == None) {
      return 0;
    }
    if (has_xres) {
      XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
      long count = 0;
      XResClientIdValue* values = nullptr;
      XConnection::Trap trap(*conn);
      Status st = XResQueryClientIds(conn->display(), 1, &spec, &count, &values);
      std::uint32_t pid = 0;
      if (st == Success && values != nullptr) {
        for (long i = 0; i < count; ++i) {
          if (values[i].spec.mask & XRES_CLIENT_ID_PID_MASK) {
            pid_t p = XResGetClientPid(&values[i]);
            if (p > 0) {
              pid = static_cast<std::uint32_t>(p);
            }
          }
        }
        XResClientIdsDestroy(count, values);
      }
      trap.finish();
      if (pid != 0) {
        return pid;
      }
    }
    // The window's own claim counts only for a client on this machine.
    XConnection::Trap trap(*conn);
    auto machine = get_property(*conn, w, XA_WM_CLIENT_MACHINE, AnyPropertyType, 64);
    auto pid = get_property(*conn, w, conn->atom("_NET_WM_PID"), XA_CARDINAL, 1);
    trap.finish();
    if (!machine || !pid || pid->format != 32 || pid->longs.empty()) {
      return 0;
    }
    std::string host(machine->bytes.begin(), machine->bytes.end());
    if (host.empty() || host != local_host_name()) {
      return 0;
    }
    return static_cast<std::uint32_t>(pid->longs[0]);
  }
};

util::Result<std::unique_ptr<X11Windows>, XFailure> X11Windows::open() {
  auto conn = XConnection::open();
  if (conn.is_err()) {
    return util::Err(XFailure{conn.error()});
  }
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(conn).value();
  int event_base = 0;
  int error_base = 0;
  impl->has_xres = XResQueryExtension(impl->conn->display(), &event_base, &error_base) != 0;
  return util::Ok(std::unique_ptr<X11Windows>(new X11Windows(std::move(impl))));
}

X11Windows::X11Windows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Windows::~X11Windows() = default;

bool X11Windows::has_active_window_hint() {
  std::lock_guard lock(impl_->mu);
  return impl_->ewmh_locked();
}

XWindowId X11Windows::active_window_now() {
  std::lock_guard lock(impl_->mu);
  return impl_->active_locked();
}

XWindowId X11Windows::foreground() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->ewmh_locked()) {
      return impl_->focus_toplevel_locked();
    }
  }
  auto deadline = std::chrono::steady_clock::now() + kZeroDebounce;
  for (;;) {
    Window w = None;
    {
      std::lock_guard lock(impl_->mu);
      w = impl_->active_locked();
    }
    if (w != None || std::chrono::steady_clock::now() >= deadline) {
      return w;
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

std::uint32_t X11Windows::window_pid(XWindowId w) {
  std::lock_guard lock(impl_->mu);
  return impl_->pid_locked(static_cast<Window>(w));
}

util::Result<std::string, XFailure> X11Windows::window_instance(XWindowId id) {
  std::lock_guard lock(impl_->mu);
  XConnection& c = *impl_->conn;
  Window w = static_cast<Window>(id);
  XConnection::Trap trap(c);
  std::string instance;
  XClassHint hint{};
  if (XGetClassHint(c.display(), w, &hint) != 0) {
    if (hint.res_name != nullptr) {
      instance = util::utf8_lossy(hint.res_name);
      XFree(hint.res_name);
    }
    if (hint.res_class != nullptr) {
      XFree(hint.res_class);
    }
  }
  auto errors = trap.finish();
  if (Impl::concerns(errors, w)) {
    return util::Err(impl_->failure(errors));
  }
  return util::Ok(std::move(instance));
}

util::Result<std::string, XFailure> X11Windows::window_title(XWindowId id) {
  std::lock_guard lock(impl_->mu);
  XConnection& c = *impl_->conn;
  Window w = static_cast<Window>(id);
  XConnection::Trap trap(c);
  std::string title;
  bool found = false;
  if (auto net = get_property(c, w, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"));
      net && net->format == 8) {
    title.assign(net->bytes.begin(), net->bytes.end());
    found = true;
  }
  if (!found) {
    XTextProperty text{};
    if (XGetTextProperty(c.display(), w, &text, XA_WM_NAME) != 0 && text.value != nullptr) {
      char** list = nullptr;
      int count = 0;
      if (Xutf8TextPropertyToTextList(c.display(), &text, &list, &count) >= Success &&
          list != nullptr) {
        for (int i = 0; i < count; ++i) {
          title += list[i];
        }
        XFreeStringList(list);
      } else {
        title.assign(reinterpret_cast<const char*>(text.value), text.nitems);
      }
      XFree(text.value);
    }
  }
  auto errors = trap.finish();
  if (Impl::concerns(errors, w)) {
    return util::Err(impl_->failure(errors));
  }
  return util::Ok(util::utf8_lossy(title));
}

bool X11Windows::exists(XWindowId id) {
  std::lock_guard lock(impl_->mu);
  XConnection::Trap trap(*impl_->conn);
  XWindowAttributes attrs{};
  Status st = XGetWindowAttributes(impl_->conn->display(), static_cast<Window>(id), &attrs);
  auto errors = trap.finish();
  return st != 0 && errors.empty();
}

util::Result<bool, XFailure> X11Windows::activate(XWindowId id, std::chrono::milliseconds limit) {
  Window w = static_cast<Window>(id);
  if (w == None) {
    return util::Err(XFailure{"no window to activate"});
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto next_request = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() >= next_request) {
      // Asked again now and then: a window manager that was busy, or had not yet taken the
      // window under its management, may have let the first request pass.
      auto sent = impl_->request_activation(w);
      if (sent.is_err()) {
        return util::Err(std::move(sent).error());
      }
      next_request = std::chrono::steady_clock::now() + kActivationRepeat;
    }
    {
      std::lock_guard lock(impl_->mu);
      XConnection& c = *impl_->conn;
      XConnection::Trap trap(c);
      XWindowAttributes attrs{};
      XGetWindowAttributes(c.display(), w, &attrs);
      bool active = impl_->ewmh_locked() ? impl_->active_locked() == w : true;
      bool focused = active && inside(c, input_focus(c), w);
      auto errors = trap.finish();
      if (Impl::concerns(errors, w)) {
        return util::Err(impl_->failure(errors));
      }
      if (active && focused) {
        return util::Ok(true);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return util::Ok(false);
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

util::Result<util::Unit, XFailure> X11Windows::Impl::request_activation(Window w) {
  {
    std::lock_guard lock(mu);
    XConnection& c = *conn;
    bool ewmh = ewmh_locked();
    XConnection::Trap trap(c);
    XWindowAttributes attrs{};
    XGetWindowAttributes(c.display(), w, &attrs);
    auto errors = trap.finish();
    if (!errors.empty()) {
      return util::Err(failure(errors));
    }
    XConnection::Trap send_trap(c);
    if (ewmh) {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = c.atom("_NET_ACTIVE_WINDOW");
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = 2;  // source: a pager, which window managers obey without question
      ev.xclient.data.l[1] = CurrentTime;
      ev.xclient.data.l[2] = 0;
      XSendEvent(c.display(), c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
                 &ev);
    } else {
      XMapRaised(c.display(), w);
      XSetInputFocus(c.display(), w, RevertToParent, CurrentTime);
    }
    errors = send_trap.finish();
    if (concerns(errors, w)) {
      return util::Err(failure(errors));
    }
  }
  return util::Ok(util::Unit{});
}

util::Result<X11FocusFacts, XFailure> X11Windows::focus_facts(XWindowId id) {
  std::lock_guard lock(impl_->mu);
  XConnection& c = *impl_->conn;
  Window fg = static_cast<Window>(id);
  if (fg == None) {
    return util::Err(XFailure{"no foreground window"});
  }
  X11FocusFacts facts;
  XConnection::Trap trap(c);
  XWindowAttributes fg_attrs{};
  XGetWindowAttributes(c.display(), fg, &fg_attrs);
  Window focus = input_focus(c);
  facts.focus = focus;
  facts.focus_in_foreground = focus != None && inside(c, focus, fg);
  XClassHint hint{};
  if (XGetClassHint(c.display(), fg, &hint) != 0) {
    if (hint.res_class != nullptr) {
      facts.wm_class = util::utf8_lossy(hint.res_class);
      XFree(hint.res_class);
    }
    if (hint.res_name != nullptr) {
      XFree(hint.res_name);
    }
  }
  auto errors = trap.finish();
  if (Impl::concerns(errors, fg)) {
    return util::Err(impl_->failure(errors));
  }

  // An open menu: a mapped override-redirect window typed as a menu, of the foreground's client
  // or process. Windows that vanish while they are looked at are skipped.
  std::uint32_t fg_pid = impl_->pid_locked(fg);
  const Atom menu_types[] = {
      c.atom("_NET_WM_WINDOW_TYPE_POPUP_MENU"), c.atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"),
      c.atom("_NET_WM_WINDOW_TYPE_MENU"), c.atom("_NET_WM_WINDOW_TYPE_COMBO")};
  const Atom type_atom = c.atom("_NET_WM_WINDOW_TYPE");
  Window root_ret = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int n = 0;
  XConnection::Trap tree_trap(c);
  if (XQueryTree(c.display(), c.root(), &root_ret, &parent, &children, &n) != 0 &&
      children != nullptr) {
    // Children come bottom to top; the topmost menu is the one that matters.
    for (unsigned int i = n; i-- > 0 && facts.menu_window == None;) {
      Window child = children[i];
      XWindowAttributes attrs{};
      if (XGetWindowAttributes(c.display(), child, &attrs) == 0 || !attrs.override_redirect ||
          attrs.map_state != IsViewable) {
        continue;
      }
      auto type = get_property(c, child, type_atom, XA_ATOM, 16);
      if (!type || type->format != 32) {
        continue;
      }
      bool is_menu = std::any_of(type->longs.begin(), type->longs.end(), [&](unsigned long a) {
        return std::find(std::begin(menu_types), std::end(menu_types), a) != std::end(menu_types);
      });
      if (!is_menu) {
        continue;
      }
      XID base = impl_->client_base_locked(child);
      if ((base != 0 && base == impl_->client_base_locked(fg)) ||
          (fg_pid != 0 && impl_->pid_locked(child) == fg_pid)) {
        facts.menu_window = child;
      }
    }
    XFree(children);
  }
  tree_trap.finish();

  // A keyboard grab held by another client: the grab attempt tells, and is released at once.
  int grab = XGrabKeyboard(c.display(), c.root(), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (grab == GrabSuccess) {
    // Released before we return, so that keystrokes sent next (from the keyboard's own
    // connection) are never delivered to this grab.
    XUngrabKeyboard(c.display(), CurrentTime);
    XSync(c.display(), False);
  }
  facts.keyboard_grabbed = grab == AlreadyGrabbed || grab == GrabFrozen;
  if (c.dead()) {
    return util::Err(XFailure{"X connection lost"});
  }
  return util::Ok(std::move(facts));
}

util::Result<std::string, int> X11Windows::process_image_path(std::uint32_t pid) {
  if (pid == 0) {
    return util::Err(ESRCH);
  }
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buf(4096);
  ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) {
    return util::Err(errno);
  }
  if (n == 0 || static_cast<std::size_t>(n) >= buf.size()) {
    return util::Err(ENAMETOOLONG);
  }
  std::string path(buf.data(), static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (util::ends_with(path, kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  return util::Ok(util::utf8_lossy(path));
}

}  // namespace sorvane::platform::linux_backend
