// Keyboard events of our own connection, and whether the focused client has read the keys sent
// so far (it answers a _NET_WM_PING only after the events queued before it).
#include "platform/linux/x11_keyboard_impl.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdint>

namespace sorvane::platform::linux_backend {

// Handles queued events: a keyboard map change that is not one of our own remaps marks the
// map stale (it is read again before the next key); an answer to ping `token` is reported.
bool X11Keyboard::Impl::drain_events(long token) {
  bool answered = false;
  while (XPending(dpy()) > 0) {
    XEvent ev;
    XNextEvent(dpy(), &ev);
    if (ev.type == MappingNotify) {
      const XMappingEvent& m = ev.xmapping;
      auto own = m.request == MappingKeyboard ? own_remaps.find({m.first_keycode, m.count})
                                               : own_remaps.end();
      if (own != own_remaps.end()) {
        own_remaps.erase(own);
      } else {
        stale = true;
      }
      XRefreshKeyboardMapping(&ev.xmapping);
    } else if (ev.type == ClientMessage && token != 0 &&
               ev.xclient.message_type == conn->atom("WM_PROTOCOLS") &&
               static_cast<Atom>(ev.xclient.data.l[0]) == conn->atom("_NET_WM_PING") &&
               ev.xclient.data.l[1] == token) {
      answered = true;
    }
  }
  return answered;
}
// The top-level window around the input focus, when it takes part in the ping protocol.
Window X11Keyboard::Impl::find_ping_window() {
  XConnection::Trap trap(*conn);
  Window w = None;
  int revert = 0;
  XGetInputFocus(dpy(), &w, &revert);
  const Atom ping = conn->atom("_NET_WM_PING");
  Window found = None;
  for (int depth = 0; w != None && w != PointerRoot && w != conn->root() && depth < 64; ++depth) {
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(dpy(), w, &protocols, &count) != 0) {
      bool pings = std::find(protocols, protocols + count, ping) != protocols + count;
      XFree(protocols);
      if (pings) {
        found = w;
      }
      break;  // the client's top-level: it answers pings or it does not
    }
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy(), w, &root, &parent, &children, &n) == 0) {
      break;
    }
    if (children != nullptr) {
      XFree(children);
    }
    w = parent;
  }
  auto errors = trap.finish();
  return errors.empty() ? found : None;
}
// Waits until the focused client has read every key sent so far: it answers a ping only after
// the events queued before it. False when it has no ping window or did not answer in time.
bool X11Keyboard::Impl::wait_until_read() {
  if (ping_window == None) {
    return false;
  }
  auto sent_at = Clock::now();
  long token = ++ping_token;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = ping_window;
  ev.xclient.message_type = conn->atom("WM_PROTOCOLS");
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(conn->atom("_NET_WM_PING"));
  ev.xclient.data.l[1] = token;
  ev.xclient.data.l[2] = static_cast<long>(ping_window);
  // The answer goes to the root window, to those who listen there for substructure events;
  // we listen only while we wait, so that nothing piles up between batches.
  XConnection::Trap trap(*conn);
  XSelectInput(dpy(), conn->root(), SubstructureNotifyMask);
  XSendEvent(dpy(), ping_window, False, NoEventMask, &ev);
  if (!trap.finish().empty()) {
    XSelectInput(dpy(), conn->root(), NoEventMask);
    ping_window = None;
    return false;
  }
  auto deadline = sent_at + tuning.ping_limit;
  for (;;) {
    if (drain_events(token)) {
      XSelectInput(dpy(), conn->root(), NoEventMask);
      read_up_to = sent_at;
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || conn->dead()) {
      XSelectInput(dpy(), conn->root(), NoEventMask);
      ping_window = None;  // it does not answer: not asked again in this batch
      return false;
    }
    pollfd fd{ConnectionNumber(dpy()), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)) + 1);
  }
}
}  // namespace sorvane::platform::linux_backend
