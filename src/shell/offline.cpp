#include "shell/offline.hpp"

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "shell/ui_text.hpp"

namespace sorvane::shell {

util::Json offline_payload(bool offline) {
  util::Json j = util::Json::object();
  j["offline"] = offline;
  return j;
}

bool offline_now(const platform::AppHandle& app) {
  auto state = app->try_state<OfflineState>();
  return state && state->offline.load(std::memory_order_acquire);
}

bool apply_offline(const platform::AppHandle& app, bool want, const Neighbours& neighbours) {
  auto state = app->try_state<OfflineState>();
  if (!state) return false;
  // exchange yields the old value in the same step, so concurrent switches each see one distinct
  // transition; asking for the current value (false -> false) only logs and announces.
  bool old = state->offline.exchange(want, std::memory_order_acq_rel);
  forensic::forensic_tagged("offline", fmt::format("manual offline switch: {} -> {}", old, want));
  if (want && !old) {
    if (neighbours.clear_session) {
      neighbours.clear_session(app, "lan");
      neighbours.clear_session(app, "cloud");
    }
    if (neighbours.clear_tray_state_cache) neighbours.clear_tray_state_cache();
    util::Json tray = util::Json::object();
    tray["state"] = "disconnected";
    tray["tooltip"] = ui_text_current(kTextOfflineTooltip);
    tray["status"] = ui_text_current(kTextOfflineStatus);
    (void)app->emit("sorvane://tray-state", tray);
  } else if (!want && old) {
    if (neighbours.clear_tray_state_cache) neighbours.clear_tray_state_cache();
    if (neighbours.ensure_channel) {
      neighbours.ensure_channel(app, "lan");
      neighbours.ensure_channel(app, "cloud");
    }
  }
  // Reads the flag again instead of echoing want, so the announcement and the answer carry what
  // another thread may have stored since the exchange.
  bool now = state->offline.load(std::memory_order_acquire);
  (void)app->emit("sorvane://offline-state", offline_payload(now));
  return now;
}

}  // namespace sorvane::shell
