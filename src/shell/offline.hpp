// The offline switch: the user pauses every phone connection without quitting. One atomic flag,
// managed state of the window shell, not persisted. `apply_offline` is called by the tray's
// offline item (main thread) and by the command `offline_set` (any thread).
#pragma once

#include <atomic>

#include "platform/window_shell.hpp"
#include "shell/neighbours.hpp"
#include "util/json.hpp"

namespace sorvane::shell {

struct OfflineState {
  std::atomic<bool> offline{false};
};

// {"offline": value}: the answer of both offline commands and the payload of
// "sorvane://offline-state".
util::Json offline_payload(bool offline);

// Switches to `want`: logs the change, closes both sessions when going offline (and tells the
// tray), re-dials both channels when going online, and announces the switch's value, which it
// answers. A missing OfflineState counts as online and is not created here.
bool apply_offline(const platform::AppHandle& app, bool want, const Neighbours& neighbours);

// The current value; false when the state is not managed.
bool offline_now(const platform::AppHandle& app);

}  // namespace sorvane::shell
