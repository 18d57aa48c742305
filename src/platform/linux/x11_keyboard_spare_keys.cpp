// Binding characters that the layout lacks to spare keycodes, in rounds, and clearing the
// bindings again.
#include "platform/linux/x11_keyboard_impl.hpp"

#include <algorithm>
#include <thread>

namespace sorvane::platform::linux_backend {

void X11Keyboard::Impl::pay_pause() {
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
bool X11Keyboard::Impl::bind_ahead(KeySym first, std::span<const XKeyAction> rest,
                                   const std::unordered_set<KeyCode>& held,
                                   std::vector<KeyCode>& bound) {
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
bool X11Keyboard::Impl::bind_in_one_request(
    const std::vector<std::pair<KeyCode, KeySym>>& binds) {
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
void X11Keyboard::Impl::clear_all() {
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
}  // namespace sorvane::platform::linux_backend
