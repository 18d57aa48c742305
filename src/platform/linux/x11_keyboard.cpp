// XTest keystrokes with a pool of spare keycodes (see x11_keyboard.hpp).
#include "platform/linux/x11_keyboard.hpp"
#include "platform/linux/x11_connection.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sorvane::platform::linux_backend {

std::uint32_t keysym_for_code_point(char32_t cp) {
  switch (cp) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0a:
    case 0x0d:
      return XK_Return;
    case 0x1b:
      return XK_Escape;
    case 0x7f:
      return XK_Delete;
    default:
      break;
  }
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) {
    return static_cast<std::uint32_t>(cp);
  }
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    cp = 0xfffd;
  }
  return 0x01000000u | static_cast<std::uint32_t>(cp);
}

namespace {

using Clock = std::chrono::steady_clock;

struct KeyPlace {
  KeyCode code = 0;
  int level = 0;  // 0, or 1 (pressed with Shift)
};

struct SpareKey {
  KeyCode code = 0;
  KeySym sym = NoSymbol;  // what we bound to it; NoSymbol while free
  Clock::time_point last_used{};
};

// Whether Shift alone selects the second level of a key type.
bool shift_gives_level1(const XkbKeyTypeRec* type) {
  for (int i = 0; i < type->map_count; ++i) {
    const XkbKTMapEntryRec& e = type->map[i];
    if (e.active && e.mods.mask == ShiftMask && e.level == 1) {
      return true;
    }
  }
  return false;
}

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

struct X11Keyboard::Impl {
  std::mutex mu;
  std::unique_ptr<XConnection> conn;
  X11KeyboardTuning tuning;
  int min_code = 8;
  int max_code = 255;
  int group = -1;  // the layout group the map was read for
  bool stale = true;
  std::unordered_map<KeySym, KeyPlace> keymap;  // keys of the layout (not the spare ones)
  std::vector<SpareKey> spare;
  std::size_t remaps = 0;

  Display* dpy() { return conn->display(); }

  // The top-level window that answers pings, of the window that holds the focus (None when it
  // does not answer them); and the pings sent to it so far.
  Window ping_window = None;
  long ping_token = 0;
  // Keys sent before this instant have been read by the focused client (it answered a ping sent
  // after them).
  Clock::time_point read_up_to{};

  // The keycode ranges (first keycode, count) of our own remaps whose MappingNotify has not been
  // read yet.
  std::multiset<std::pair<int, int>> own_remaps;

  // Handles queued events: a keyboard map change that is not one of our own remaps marks the
  // map stale (it is read again before the next key); an answer to ping `token` is reported.
  bool drain_events(long token = 0) {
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
  Window find_ping_window() {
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
  bool wait_until_read() {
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

  // Reads the layout for the effective group, and which keycodes are spare. A keycode we bound
  // stays ours while it still holds exactly our symbol.
  void scan(int effective_group) {
    XkbDescPtr xkb = XkbGetMap(dpy(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (xkb == nullptr) {
      return;
    }
    std::unordered_set<int> modifier_keys;
    if (XModifierKeymap* mods = XGetModifierMapping(dpy()); mods != nullptr) {
      for (int i = 0; i < 8 * mods->max_keypermod; ++i) {
        if (mods->modifiermap[i] != 0) {
          modifier_keys.insert(mods->modifiermap[i]);
        }
      }
      XFreeModifiermap(mods);
    }
    min_code = xkb->min_key_code;
    max_code = xkb->max_key_code;
    keymap.clear();
    std::vector<SpareKey> kept;
    std::unordered_set<int> ours;
    for (const SpareKey& s : spare) {
      if (s.sym == NoSymbol) {
        continue;
      }
      if (XkbKeyNumGroups(xkb, s.code) >= 1 && XkbKeySymEntry(xkb, s.code, 0, 0) == s.sym) {
        kept.push_back(s);
        ours.insert(s.code);
      }
    }
    for (int code = min_code; code <= max_code; ++code) {
      if (ours.count(code) != 0) {
        continue;
      }
      int groups = XkbKeyNumGroups(xkb, code);
      if (groups == 0) {
        if (modifier_keys.count(code) == 0 &&
            (tuning.max_spare == 0 || kept.size() < tuning.max_spare)) {
          kept.push_back(SpareKey{static_cast<KeyCode>(code), NoSymbol, {}});
        }
        continue;
      }
      int g = effective_group % groups;
      int width = XkbKeyGroupWidth(xkb, code, g);
      const XkbKeyTypeRec* type = XkbKeyKeyType(xkb, code, g);
      for (int level = 0; level < std::min(width, 2); ++level) {
        if (level == 1 && !shift_gives_level1(type)) {
          break;
        }
        KeySym sym = XkbKeySymEntry(xkb, code, level, g);
        if (sym == NoSymbol) {
          continue;
        }
        auto it = keymap.find(sym);
        if (it == keymap.end() || it->second.level > level) {
          keymap[sym] = KeyPlace{static_cast<KeyCode>(code), level};
        }
      }
    }
    spare = std::move(kept);
    XkbFreeKeyboard(xkb, 0, True);
    group = effective_group;
    stale = false;
  }

  std::optional<std::size_t> bound_to(KeySym sym) {
    for (std::size_t i = 0; i < spare.size(); ++i) {
      if (spare[i].sym == sym) {
        return i;
      }
    }
    return std::nullopt;
  }

  // A key on a freshly bound keycode went out: the receiving client is given a short pause to
  // read it before any keycode changes again (paid once per round of remaps, and at the end of
  // a batch).
  bool pause_owed = false;

  void pay_pause() {
    if (pause_owed) {
      XSync(dpy(), False);
      std::this_thread::sleep_for(tuning.remap_pause);
      pause_owed = false;
    }
  }

  // Binds the symbols that the text from `from` on needs and the layout lacks, as many as the
  // spare keycodes allow, in one round: one wait until the focused client has read the keys of
  // the keycodes being replaced, then the remaps and a single round trip. The first symbol is
  // `first`. Keycodes held down, and those bound to symbols needed within the round, are kept.
  // `bound` receives the keycodes bound. False when no spare keycode could take `first`.
  bool bind_ahead(KeySym first, std::span<const XKeyAction> rest,
                  const std::unordered_set<KeyCode>& held, std::vector<KeyCode>& bound) {
    std::size_t usable = 0;
    for (const SpareKey& key : spare) {
      usable += held.count(key.code) == 0 ? 1 : 0;
    }
    std::vector<KeySym> wanted{first};
    std::unordered_set<KeyCode> kept;  // bound to a symbol needed in this round
    for (const XKeyAction& a : rest) {
      if (wanted.size() + kept.size() >= usable) {
        break;
      }
      if (a.kind != XKeyAction::Kind::CharDown) {
        continue;
      }
      KeySym sym = keysym_for_code_point(a.value);
      if (keymap.count(sym) != 0 || std::find(wanted.begin(), wanted.end(), sym) != wanted.end()) {
        continue;
      }
      if (auto slot = bound_to(sym)) {
        if (held.count(spare[*slot].code) == 0) {
          kept.insert(spare[*slot].code);
        }
        continue;
      }
      wanted.push_back(sym);
    }
    // Free keycodes first, then the least recently used.
    std::vector<std::size_t> victims;
    for (std::size_t i = 0; i < spare.size(); ++i) {
      if (held.count(spare[i].code) == 0 && kept.count(spare[i].code) == 0) {
        victims.push_back(i);
      }
    }
    std::stable_sort(victims.begin(), victims.end(), [&](std::size_t a, std::size_t b) {
      bool free_a = spare[a].sym == NoSymbol;
      bool free_b = spare[b].sym == NoSymbol;
      if (free_a != free_b) {
        return free_a;
      }
      return spare[a].last_used < spare[b].last_used;
    });
    if (victims.empty()) {
      return false;
    }
    if (victims.size() > wanted.size()) {
      victims.resize(wanted.size());
    }
    // A client that has not yet read a key of a keycode being replaced would read it with the new
    // symbol. Make sure it has: it answers a ping only after reading what came before; a client
    // that does not take pings gets a fixed time instead.
    std::optional<Clock::time_point> youngest;
    for (std::size_t v : victims) {
      if (spare[v].sym != NoSymbol && spare[v].last_used >= read_up_to) {
        youngest = std::max(youngest.value_or(spare[v].last_used), spare[v].last_used);
      }
    }
    if (youngest && wait_until_read()) {
      pause_owed = false;  // the client has read every key sent: nothing left to wait for
    } else {
      pay_pause();
      if (youngest) {
        auto old_enough = *youngest + tuning.min_rebind_age;
        if (Clock::now() < old_enough) {
          std::this_thread::sleep_until(old_enough);
        }
      }
    }
    std::vector<std::pair<KeyCode, KeySym>> binds;
    for (std::size_t n = 0; n < victims.size(); ++n) {
      binds.emplace_back(spare[victims[n]].code, wanted[n]);
    }
    if (!bind_in_one_request(binds)) {
      for (const auto& [code, sym] : binds) {
        KeySym syms[2] = {sym, sym};  // both levels: Shift and CapsLock leave it alone
        XChangeKeyboardMapping(dpy(), code, 2, syms, 1);
        own_remaps.insert({code, 1});
      }
      XSync(dpy(), False);
    }
    for (std::size_t n = 0; n < victims.size(); ++n) {
      SpareKey& key = spare[victims[n]];
      bound.push_back(key.code);
      key.sym = wanted[n];
      key.last_used = Clock::now();
      ++remaps;
    }
    drain_events();
    return true;
  }

  // Binds each symbol to its keycode (one level) with a single XKB request, so that clients and
  // the window manager see one map change for the whole round instead of one per keycode. The
  // keys between the spare ones are written back exactly as the server holds them. False when
  // the request could not be made or failed; nothing was changed then.
  bool bind_in_one_request(const std::vector<std::pair<KeyCode, KeySym>>& binds) {
    if (binds.empty()) {
      return true;
    }
    XkbDescPtr xkb = XkbGetMap(dpy(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (xkb == nullptr) {
      return false;
    }
    XkbMapChangesRec changes{};
    int lo = 255, hi = 0;
    bool ok = true;
    for (const auto& [code, sym] : binds) {
      int types[XkbNumKbdGroups] = {XkbOneLevelIndex, XkbOneLevelIndex, XkbOneLevelIndex,
                                    XkbOneLevelIndex};
      if (XkbChangeTypesOfKey(xkb, code, 1, XkbGroup1Mask, types, &changes) != Success) {
        ok = false;
        break;
      }
      KeySym* syms = XkbResizeKeySyms(xkb, code, 1);
      if (syms == nullptr) {
        ok = false;
        break;
      }
      syms[0] = sym;
      lo = std::min<int>(lo, code);
      hi = std::max<int>(hi, code);
    }
    if (ok) {
      changes.changed |= XkbKeySymsMask;
      changes.first_key_sym = static_cast<KeyCode>(lo);
      changes.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
      XConnection::Trap trap(*conn);
      ok = XkbChangeMap(dpy(), xkb, &changes) != False;
      own_remaps.insert({lo, hi - lo + 1});
      ok = trap.finish().empty() && ok;
      if (!ok) {
        own_remaps.erase(own_remaps.find({lo, hi - lo + 1}));
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
    return ok;
  }

  void clear_all() {
    if (conn->dead()) {
      return;
    }
    XConnection::Trap trap(*conn);
    for (SpareKey& key : spare) {
      if (key.sym == NoSymbol) {
        continue;
      }
      int per = 0;
      KeySym* now = XGetKeyboardMapping(dpy(), key.code, 1, &per);
      bool still_ours = now != nullptr && per >= 1 && now[0] == key.sym;
      if (now != nullptr) {
        XFree(now);
      }
      if (still_ours) {
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(dpy(), key.code, 1, &none, 1);
        own_remaps.insert({key.code, 1});
      }
      key.sym = NoSymbol;
    }
    trap.finish();
    drain_events();
  }
};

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
