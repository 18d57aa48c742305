/*
 * Builds the tray state from the connection flags and localized texts, and keeps the last emitted
 * tooltip in a process-wide cache guarded by a mutex. Pumps compare against the cache before they
 * emit, and clearing it makes the next comparison answer true.
 */
#include "socket/tray_state.hpp"

#include "shell/ui_text.hpp"
#include "util/poison_mutex.hpp"

namespace sorvane::socket {
namespace {

struct TrayCache {
  util::PoisonableMutex mu;
  std::optional<std::string> tooltip;
};

TrayCache& cache() {
  static TrayCache* c = new TrayCache();  // never destroyed: pumps may outlive static teardown
  return *c;
}

}  // namespace

TrayState tray_state(std::uint8_t locale, bool connected, bool registered, std::uint64_t mobiles,
                     bool recording) {
  auto text = [&](std::uint8_t id) { return std::string(shell::ui_text(locale, id)); };
  // Recording shows only when connected and registered too; recording while unregistered reads as
  // disconnected.
  if (connected && registered && recording) {
    return {"recording", text(shell::kTextRecordingTooltip), text(shell::kTextRecordingStatus)};
  }
  if (connected && registered) {
    // {n} in both texts becomes the phone count, for example "3".
    shell::Placeholders n{{"n", std::to_string(mobiles)}};
    return {"connected-idle",
            shell::fill_placeholders(shell::ui_text(locale, shell::kTextConnectedTooltip), n),
            shell::fill_placeholders(shell::ui_text(locale, shell::kTextConnectedStatus), n)};
  }
  return {"disconnected", text(shell::kTextNotConnectedTooltip),
          text(shell::kTextNotConnectedStatus)};
}

util::Json tray_state_payload(const TrayState& s) {
  util::Json j = util::Json::object();
  j["state"] = s.state;
  j["tooltip"] = s.tooltip;
  j["status"] = s.status;
  return j;
}

bool tray_state_changed(bool allowed, const std::string& tooltip) {
  TrayCache& c = cache();
  util::PoisonableMutex::Guard guard(c.mu);  // a poisoned cache is used all the same
  // Passing "A" twice answers true, then false; passing "B" afterwards answers true. A false
  // allowed never touches the cache.
  if (!allowed || (c.tooltip && *c.tooltip == tooltip)) return false;
  c.tooltip = tooltip;
  return true;
}

void clear_tray_state_cache() {
  TrayCache& c = cache();
  util::PoisonableMutex::Guard guard(c.mu);
  // After a reset, the next allowed call answers true whatever its tooltip.
  c.tooltip.reset();
}

std::optional<std::string> cached_tray_state() {
  TrayCache& c = cache();
  util::PoisonableMutex::Guard guard(c.mu);
  return c.tooltip;
}

}  // namespace sorvane::socket
