/*
 * Chooses the window that dictated text should be typed into, and filters or describes that
 * choice. resolve_inject_target ranks the armed focus lock first, then the live foreground, then,
 * only when click-to-front is allowed, the last external foreground the focus state recorded. A
 * disagreement between the lock and the live foreground is reported on stderr and in the forensic
 * log, but the lock still wins. smoke_allowlist_guard can then veto the target by application
 * name, and image_payload pulls the image data out of an image request.
 */
#include "socket/inject_target.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "forensic/stderr_line.hpp"
#include "platform/desktop.hpp"
#include "util/text.hpp"

namespace sorvane::socket {
namespace {

InjectTarget to_target(const LockWindow& w) {
  return InjectTarget{w.app, w.title, w.hwnd};
}

std::optional<InjectTarget> live_foreground() {
  auto desktop = platform::current_desktop();
  if (!desktop.windows) return std::nullopt;
  return focus::describe_window(*desktop.windows, desktop.windows->foreground());
}

// The lock-override diagnostic carries its own prefix in place of "[sorvane] ".
void rca_stderr_line(std::string_view text) noexcept {
  // The function is noexcept, so any exception thrown while formatting or writing is swallowed and
  // the line is lost.
  try {
    std::string line = fmt::format("[SORVANE-RCA] {}\n", text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
  }
}

}  // namespace

std::optional<InjectTarget> resolve_inject_target(FocusLockCell& focus_lock,
                                                  bool allow_click_to_front) {
  std::optional<LockWindow> locked;
  std::optional<LockWindow> observed;
  {
    auto state = focus_lock.lock();
    // Nothing throws while the state is held; a poisoned lock still holds a whole state.
    if (state.was_poisoned()) state.take_over();
    locked = locked_window(*state);
    observed = state->foreground_sidecar;
  }
  std::optional<InjectTarget> live = live_foreground();

  // The lock still wins; the mismatch is only reported.
  if (locked && live && locked->hwnd != live->hwnd) {
    std::string where =
        fmt::format("inject target: locked hwnd={} app={}; live hwnd={} app={}", locked->hwnd,
                    util::quoted(locked->app), live->hwnd, util::quoted(live->app));
    rca_stderr_line(where + " — lock holds (F-203/ruling-2)");
    forensic::forensic_tagged("rca", where + " — lock holds");
  }
  if (locked) return to_target(*locked);
  if (live) return live;
  // Without click-to-front, a missing lock and a missing foreground give no target.
  if (!allow_click_to_front) return std::nullopt;
  if (observed) {
    forensic::forensic_tagged(
        "inject", fmt::format("target: Sorvane is in front BECAUSE the user just clicked it — "
                              "aiming at the window they were in before ({}: {}, hwnd={})",
                              observed->app, util::quoted(observed->title), observed->hwnd));
    return to_target(*observed);
  }
  forensic::forensic_tagged(
      "inject",
      "target: Sorvane is in front because the user just clicked it, and the FSM has "
      "never recorded an external foreground to fall back to — nothing was typed");
  return std::nullopt;
}

std::optional<InjectTarget> smoke_allowlist_guard(std::optional<InjectTarget> target,
                                                  const SmokeAllowlist& allowlist,
                                                  std::string_view tag) {
  // A missing target or an unset allowlist passes through unchanged; the guard applies only when
  // both exist.
  if (!target || !allowlist) return target;
  for (const auto& app : *allowlist) {
    // The match ignores ASCII case, so "Notepad.exe" matches "notepad.exe".
    if (util::iequals_ascii(target->app, app)) return target;
  }
  forensic::stderr_line(
      fmt::format("{} declined: foreground '{}' not in allowlist (smoke guard)", tag, target->app));
  return std::nullopt;
}

std::string target_label(const InjectTarget& target) {
  return fmt::format("{}:{}", target.app, target.title);
}

std::optional<std::pair<std::string, std::string>> image_payload(const InjectRequest& request) {
  // All three must hold: the source is "image" and both the data and its MIME type are present.
  if (request.source != "image" || !request.image_b64 || !request.image_mime) return std::nullopt;
  return std::make_pair(*request.image_b64, *request.image_mime);
}

}  // namespace sorvane::socket
