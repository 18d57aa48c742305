// The tray state as the pumps publish it ("sorvane://tray-state": "state", "tooltip", "status",
// in the current UI language) and the process-wide cache of the last tooltip a pump emitted. The
// cache orders the two pumps' decisions to emit and tells the shell whether a pump has published
// yet; the shell empties it when the language changes or the user goes offline, so that the next
// primary pump tick publishes again. Any thread; the cache's lock is held only for its compare
// and store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace sorvane::socket {

struct TrayState {
  std::string state;
  std::string tooltip;
  std::string status;
  friend bool operator==(const TrayState&, const TrayState&) = default;
};

// "recording" while connected, registered and recording; "connected-idle" (with {n} the count
// of phones) while connected and registered; otherwise "disconnected". Texts in `locale`.
TrayState tray_state(std::uint8_t locale, bool connected, bool registered, std::uint64_t mobiles,
                     bool recording);
util::Json tray_state_payload(const TrayState& state);

// Under the cache lock: when `allowed` and the cache is empty or holds another text, stores the
// tooltip and answers true; otherwise leaves the cache alone and answers false.
bool tray_state_changed(bool allowed, const std::string& tooltip);
void clear_tray_state_cache();
std::optional<std::string> cached_tray_state();

}  // namespace sorvane::socket
