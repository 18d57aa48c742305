// XTest keystrokes with a pool of spare keycodes (see x11_keyboard.hpp): opening the keyboard and
// sending a batch of key actions.
#include "platform/linux/x11_keyboard_impl.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sorvane::platform::linux_backend {

namespace {

// Releases keys from a connection of its own (the batch's own connection broke).
void release_elsewhere(std::span<const KeyCode> keycodes) {
  if (keycodes.empty()) {
    return;
  }
  auto conn = XConnection::open();
  if (conn.is_err()) {
    return;  // the server is gone: nothing is held on it any more
  }
  Display* d = conn.value()->display();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    return;
  }
  XConnection::Trap trap(*conn.value());
  for (auto it = keycodes.rbegin(); it != keycodes.rend(); ++it) {
    XTestFakeKeyEvent(d, *it, False, CurrentTime);
  }
  trap.finish();
}

}  // namespace

util::Result<std::unique_ptr<X11Keyboard>, XFailure> X11Keyboard::open(X11KeyboardTuning tuning) {
  auto conn = XConnection::open();
  if (conn.is_err()) {
    return util::Err(XFailure{conn.error()});
  }
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(conn).value();
  impl->tuning = tuning;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(impl->dpy(), &event_base, &error_base, &major, &minor)) {
    return util::Err(XFailure{"the X server has no XTest extension"});
  }
  int opcode = 0, xkb_event = 0, xkb_error = 0;
  int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (!XkbQueryExtension(impl->dpy(), &opcode, &xkb_event, &xkb_error, &xkb_major, &xkb_minor)) {
    return util::Err(XFailure{"the X server has no XKEYBOARD extension"});
  }
  XkbStateRec state{};
  XkbGetState(impl->dpy(), XkbUseCoreKbd, &state);
  impl->scan(state.group);
  return util::Ok(std::unique_ptr<X11Keyboard>(new X11Keyboard(std::move(impl))));
}

X11Keyboard::X11Keyboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Keyboard::~X11Keyboard() {
  std::lock_guard lock(impl_->mu);
  impl_->clear_all();
}

std::size_t X11Keyboard::spare_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->spare.size();
}

std::size_t X11Keyboard::remap_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->remaps;
}

void X11Keyboard::clear_bindings() {
  std::lock_guard lock(impl_->mu);
  impl_->clear_all();
}

XKeyBatchResult X11Keyboard::send(std::span<const XKeyAction> actions) {
  std::lock_guard lock(impl_->mu);
  Impl& k = *impl_;
  XKeyBatchResult result;
  if (k.conn->dead()) {
    result.error = XFailure{"X connection lost"};
    return result;
  }
  if (actions.empty()) {
    return result;
  }
  k.drain_events();  // marks the map stale when someone else changed it
  k.ping_window = k.find_ping_window();
  XkbStateRec state{};
  XkbGetState(k.dpy(), XkbUseCoreKbd, &state);
  if (k.stale || state.group != k.group) {
    k.scan(state.group);
  }
  auto shift = k.keymap.find(XK_Shift_L);
  if (shift == k.keymap.end() || shift->second.level != 0) {
    shift = k.keymap.find(XK_Shift_R);
  }
  const KeyCode shift_code = shift != k.keymap.end() ? shift->second.code : 0;

  const bool caps_locked = (state.locked_mods & LockMask) != 0;
  if (caps_locked) {
    XkbLockModifiers(k.dpy(), XkbUseCoreKbd, LockMask, 0);
  }

  XConnection::Trap trap(*k.conn);
  std::vector<unsigned long> last_serial(actions.size(), 0);
  std::unordered_set<KeyCode> held;  // pressed in this batch and not yet released
  std::vector<KeyCode> press_order;
  int shift_holds = 0;                                    // characters down that needed Shift
  std::unordered_map<std::uint32_t, KeyPlace> char_keys;  // where each held character went down
  std::unordered_set<KeyCode> fresh;  // keycodes bound in this batch and not yet pressed
  std::optional<XFailure> failure;
  std::size_t i = 0;

  auto key = [&](KeyCode code, bool down) {
    XTestFakeKeyEvent(k.dpy(), code, down ? True : False, CurrentTime);
    if (down) {
      held.insert(code);
      press_order.push_back(code);
    } else {
      held.erase(code);
    }
  };
  // Where a keysym is: the layout, a binding, or a binding made now together with those of the
  // characters that follow.
  auto place_of = [&](KeySym sym) -> std::optional<KeyPlace> {
    if (k.stale) {
      // Another client changed the keyboard map during the batch: read it again.
      XkbStateRec now{};
      XkbGetState(k.dpy(), XkbUseCoreKbd, &now);
      k.scan(now.group);
    }
    if (auto it = k.keymap.find(sym); it != k.keymap.end()) {
      return it->second;
    }
    std::optional<std::size_t> slot = k.bound_to(sym);
    if (!slot) {
      std::vector<KeyCode> bound;
      if (!k.bind_ahead(sym, actions.subspan(std::min(i + 1, actions.size())), held, bound)) {
        return std::nullopt;
      }
      fresh.insert(bound.begin(), bound.end());
      slot = k.bound_to(sym);
      if (!slot) {
        return std::nullopt;
      }
    }
    k.spare[*slot].last_used = Clock::now();
    return KeyPlace{k.spare[*slot].code, 0};
  };
  auto after_release = [&](KeyCode code) {
    if (fresh.erase(code) != 0) {
      k.pause_owed = true;
    }
  };
  // Releases every key this batch pressed and left down, the last pressed first.
  auto release_held = [&] {
    for (auto it = press_order.rbegin(); it != press_order.rend(); ++it) {
      if (held.count(*it) != 0) {
        XTestFakeKeyEvent(k.dpy(), *it, False, CurrentTime);
        held.erase(*it);
      }
    }
  };

  try {
    for (; i < actions.size() && !failure && !k.conn->dead(); ++i) {
      const XKeyAction& a = actions[i];
      switch (a.kind) {
        case XKeyAction::Kind::CharDown: {
          KeySym sym = keysym_for_code_point(a.value);
          auto place = place_of(sym);
          if (!place) {
            failure =
                XFailure{"no spare keycode is free for a character that the keyboard map lacks"};
            break;
          }
          if (place->level == 1) {
            if (shift_code == 0) {
              failure = XFailure{"the keyboard map has no Shift key"};
              break;
            }
            if (shift_holds++ == 0) {
              key(shift_code, true);
            }
          }
          key(place->code, true);
          char_keys[a.value] = *place;
          break;
        }
        case XKeyAction::Kind::CharUp: {
          KeyPlace place;
          if (auto it = char_keys.find(a.value); it != char_keys.end()) {
            place = it->second;
            char_keys.erase(it);
          } else {
            auto found = place_of(keysym_for_code_point(a.value));
            if (!found) {
              failure =
                  XFailure{"no spare keycode is free for a character that the keyboard map lacks"};
              break;
            }
            place = KeyPlace{found->code, 0};  // a release alone: no Shift to undo
          }
          key(place.code, false);
          if (place.level == 1 && shift_holds > 0 && --shift_holds == 0) {
            key(shift_code, false);
          }
          after_release(place.code);
          break;
        }
        case XKeyAction::Kind::SymDown:
        case XKeyAction::Kind::SymUp: {
          auto place = place_of(static_cast<KeySym>(a.value));
          if (!place) {
            failure = XFailure{"no spare keycode is free for a key that the keyboard map lacks"};
            break;
          }
          bool down = a.kind == XKeyAction::Kind::SymDown;
          key(place->code, down);
          if (!down) {
            after_release(place->code);
          }
          break;
        }
      }
      if (!failure) {
        last_serial[i] = NextRequest(k.dpy()) - 1;
      }
    }
  } catch (...) {
    // Whatever stopped the batch, no key stays down (a key held down would repeat).
    release_held();
    if (caps_locked) {
      XkbLockModifiers(k.dpy(), XkbUseCoreKbd, LockMask, LockMask);
    }
    trap.finish();
    throw;
  }
  std::size_t sent = failure ? i - 1 : i;

  // After a failure, the keys this batch left down are released: a key held down would repeat.
  // (A batch that ends with a key down on purpose, such as a held modifier, keeps it.)
  if (failure) {
    release_held();
  }
  if (caps_locked) {
    XkbLockModifiers(k.dpy(), XkbUseCoreKbd, LockMask, LockMask);
  }
  k.pay_pause();
  auto errors = trap.finish();
  k.drain_events();
  if (k.conn->dead()) {
    // The connection broke during the batch: which events reached the server is unknown, so
    // every key the batch pressed is released from a connection of its own.
    release_elsewhere(press_order);
    result.accepted = 0;
    result.error = XFailure{"X connection lost"};
    return result;
  }
  if (!errors.empty()) {
    unsigned long first_bad = errors.front().serial;
    std::size_t accepted = 0;
    while (accepted < sent && last_serial[accepted] < first_bad) {
      ++accepted;
    }
    result.accepted = accepted;
    result.error = XFailure{k.conn->describe_first(errors), errors.front().error_code};
    return result;
  }
  result.accepted = sent;
  result.error = failure;
  return result;
}

}  // namespace sorvane::platform::linux_backend
