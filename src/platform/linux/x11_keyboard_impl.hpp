// The private state of X11Keyboard, shared by the files that implement it: the X connection, the
// layout's keys, the pool of spare keycodes and what the focused client has read. Every member is
// used under `mu` (see x11_keyboard.hpp).
#pragma once

#include "platform/linux/x11_keyboard.hpp"
#include "platform/linux/x11_connection.hpp"

#include <X11/XKBlib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace sorvane::platform::linux_backend {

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
  bool drain_events(long token = 0);

  // The top-level window around the input focus, when it takes part in the ping protocol.
  Window find_ping_window();

  // Waits until the focused client has read every key sent so far: it answers a ping only after
  // the events queued before it. False when it has no ping window or did not answer in time.
  bool wait_until_read();

  // Reads the layout for the effective group, and which keycodes are spare. A keycode we bound
  // stays ours while it still holds exactly our symbol.
  void scan(int effective_group);

  std::optional<std::size_t> bound_to(KeySym sym);

  // A key on a freshly bound keycode went out: the receiving client is given a short pause to
  // read it before any keycode changes again (paid once per round of remaps, and at the end of
  // a batch).
  bool pause_owed = false;

  void pay_pause();

  // Binds the symbols that the text from `from` on needs and the layout lacks, as many as the
  // spare keycodes allow, in one round: one wait until the focused client has read the keys of
  // the keycodes being replaced, then the remaps and a single round trip. The first symbol is
  // `first`. Keycodes held down, and those bound to symbols needed within the round, are kept.
  // `bound` receives the keycodes bound. False when no spare keycode could take `first`.
  bool bind_ahead(KeySym first, std::span<const XKeyAction> rest,
                  const std::unordered_set<KeyCode>& held, std::vector<KeyCode>& bound);

  // Binds each symbol to its keycode (one level) with a single XKB request, so that clients and
  // the window manager see one map change for the whole round instead of one per keycode. The
  // keys between the spare ones are written back exactly as the server holds them. False when
  // the request could not be made or failed; nothing was changed then.
  bool bind_in_one_request(const std::vector<std::pair<KeyCode, KeySym>>& binds);

  void clear_all();
};

}  // namespace sorvane::platform::linux_backend
