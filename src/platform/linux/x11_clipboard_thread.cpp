// The clipboard thread: opening its X connection, its loop, the commands handed to it and the
// events it handles. Runs on the clipboard thread only.
#include "platform/linux/x11_clipboard_impl.hpp"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstring>

#include "platform/linux/x_errors.hpp"

namespace sorvane::platform::linux_backend {

// Opens the display (an empty name passes null, so Xlib uses its default), files its X errors in
// the shared registry, creates a hidden window, interns every atom into `a`, subscribes to
// CLIPBOARD owner changes and sizes transfer chunks. Returns false when the display, XFixes or the
// eventfd cannot be had.
bool X11Clipboard::Impl::open(const std::string& display_name) {
  d = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (d == nullptr) return false;
  watch_x_errors(d);
  int fixes_error_base = 0;
  // Owner-change notices need XFixes, so without it the connection is unwatched and closed, and d
  // is reset to null before failing.
  if (!XFixesQueryExtension(d, &fixes_event_base, &fixes_error_base)) {
    unwatch_x_errors(d);
    XCloseDisplay(d);
    d = nullptr;
    return false;
  }
  root = DefaultRootWindow(d);
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  // A 1x1 InputOnly window placed off screen; PropertyChangeMask makes changes to its own
  // properties arrive as PropertyNotify for dispatch.
  win = XCreateWindow(d, root, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask,
                      &attrs);
  const char* names[] = {"CLIPBOARD",
                         "TARGETS",
                         "TIMESTAMP",
                         "MULTIPLE",
                         "SAVE_TARGETS",
                         "DELETE",
                         "INSERT_SELECTION",
                         "INSERT_PROPERTY",
                         "INCR",
                         "UTF8_STRING",
                         "TEXT",
                         "COMPOUND_TEXT",
                         "text/plain;charset=utf-8",
                         "image/png",
                         "x-kde-passwordManagerHint",
                         "CLIPBOARD_MANAGER",
                         "ATOM_PAIR",
                         "PIXMAP",
                         "BITMAP",
                         "DRAWABLE",
                         "WINDOW",
                         "COLORMAP",
                         "GTK_TEXT_BUFFER_CONTENTS",
                         "SORVANE_SELECTION",
                         "SORVANE_TIMESTAMP",
                         "SORVANE_SAVE_TARGETS"};
  constexpr int kCount = sizeof(names) / sizeof(names[0]);
  // Each name fills one Atom member of Atoms in order, so the list and the struct must grow
  // together or this fails to compile.
  static_assert(kCount * sizeof(Atom) == sizeof(Atoms));
  Atom got[kCount];
  XInternAtoms(d, const_cast<char**>(names), kCount, False, got);
  // The copy relies on Atoms holding only Atom members, laid out in the same order as `names`.
  std::memcpy(&a, got, sizeof got);
  XFixesSelectSelectionInput(d, root, a.clipboard,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // Both sizes are counted in 4-byte units; the extended size is 0 when the server lacks big
  // requests.
  long max_request = XExtendedMaxRequestSize(d);
  if (max_request == 0) max_request = XMaxRequestSize(d);
  // Converts to bytes and keeps 256 bytes for the request header, e.g. 65535 units gives 262140 -
  // 256 = 261884 bytes, then caps the result at kMaxChunk.
  max_chunk = std::min<std::size_t>(kMaxChunk, static_cast<std::size_t>(max_request) * 4 - 256);
  // Waits until the server has handled the window, atom and selection-input requests before the
  // thread starts serving.
  XSync(d, False);
  // A non-blocking counter that run polls beside the X socket.
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return wake_fd >= 0;
}

// Each pass handles events, then queued commands, then expires outgoing transfers. It sleeps
// without a timeout when no transfer is outgoing, and otherwise at most 500 ms, so expiry still
// gets checked.
void X11Clipboard::Impl::run() {
  while (!stop.load()) {
    drain_events();
    run_commands();
    expire_outgoing();
    if (stop.load()) break;
    XFlush(d);
    // Events Xlib has already buffered would not make the socket readable, so polling now could
    // block while they wait.
    if (XPending(d) > 0) continue;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    ::poll(fds, 2, outgoing.empty() ? -1 : 500);
    // Reading resets the eventfd counter so the next poll blocks again; the count itself is not
    // used.
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      ssize_t n = ::read(wake_fd, &count, sizeof count);
      (void)n;
    }
  }
  {
    std::lock_guard lock(queue_mu);
    accepting = false;
    queue.clear();  // waiting callers see a broken promise
  }
  // Unwatched before closing, so the registry holds no entry for a closed Display pointer.
  unwatch_x_errors(d);
  XDestroyWindow(d, win);
  XCloseDisplay(d);
  d = nullptr;
}

// queue_mu is held only while popping, so a command runs unlocked. Clearing notifies and own_props
// first means each command sees only the events that arrive while it runs.
void X11Clipboard::Impl::run_commands() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(queue_mu);
      if (queue.empty()) return;
      next = std::move(queue.front());
      queue.pop_front();
    }
    notifies.clear();
    own_props.clear();
    next();
  }
}

void X11Clipboard::Impl::drain_events() {
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    dispatch(ev);
  }
}

// Handles events (serving readers meanwhile) until `done` holds or the deadline passes.
bool X11Clipboard::Impl::pump_until(const std::function<bool()>& done,
                                    SteadyClock::time_point deadline) {
  // Returns true even past the deadline if the drained events satisfy `done`. Rounding up makes
  // 0.4 ms left poll for 1 ms instead of 0, which would spin; polls are capped at one second.
  for (;;) {
    drain_events();
    if (done()) return true;
    auto now = SteadyClock::now();
    if (now >= deadline) return false;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(ms, 1000)));
  }
}

void X11Clipboard::Impl::dispatch(XEvent& ev) {
  switch (ev.type) {
    case SelectionRequest:
      serve(ev.xselectionrequest);
      return;
    case SelectionClear:
      // A clear dated before owned_since belongs to an earlier ownership and is ignored;
      // CurrentTime on either side is accepted.
      if (ev.xselectionclear.window == win && ev.xselectionclear.selection == a.clipboard &&
          (ev.xselectionclear.time == CurrentTime || owned_since == CurrentTime ||
           ev.xselectionclear.time >= owned_since)) {
        lose_ownership();
      }
      return;
    case SelectionNotify:
      if (ev.xselection.requestor == win) notifies.push_back(ev.xselection);
      return;
    case PropertyNotify:
      if (ev.xproperty.window == win) {
        // Recording stops at kMaxRecordedOwnEvents; later notices are dropped until the next
        // command clears the list.
        if (own_props.size() < kMaxRecordedOwnEvents) own_props.push_back(ev.xproperty);
      } else if (ev.xproperty.state == PropertyDelete) {
        advance_incr(ev.xproperty.window, ev.xproperty.atom);
      }
      return;
    default:
      // XFixes event types are offsets from the base that XFixesQueryExtension returned.
      if (ev.type == fixes_event_base + XFixesSelectionNotify) {
        on_owner_change(reinterpret_cast<XFixesSelectionNotifyEvent&>(ev));
      }
      return;
  }
}

void X11Clipboard::Impl::lose_ownership() {
  mode = Mode::Idle;
  store.clear();
  announced.clear();
  render = nullptr;
  notice = nullptr;
}

void X11Clipboard::Impl::on_owner_change(const XFixesSelectionNotifyEvent& e) {
  if (e.selection != a.clipboard) return;
  if (e.subtype == XFixesSetSelectionOwnerNotify) {
    if (e.owner == win) return;
    // A None owner stamped with last_release is the notice of this object's own release.
    if (e.owner == None && last_release != CurrentTime && e.selection_timestamp == last_release)
      return;
  }
  // Owner destruction and client-close notices are counted whatever their owner.
  ++foreign_changes;
}

}  // namespace sorvane::platform::linux_backend
