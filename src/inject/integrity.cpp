/*
 * Turns the integrity facts the desktop reports for a target window into a verdict, and refuses
 * delivery only when the target's level is a known number strictly above this process's own and
 * uiAccess is not known to be set. `check_uipi_delivery` probes through `target_integrity_level`,
 * classifies with `uipi_verdict`, logs one "inject" line with both levels and the verdict, then
 * answers ok or a `Cached` refusal. Stateless, and nothing here touches the foreground, the
 * clipboard or the keyboard.
 */
#include "inject/integrity.hpp"

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"

namespace sorvane::inject {

const char* uipi_verdict_word(UipiVerdict verdict) {
  switch (verdict) {
    case UipiVerdict::Deliverable: return "deliverable";
    case UipiVerdict::UiAccess: return "ui_access";
    case UipiVerdict::TargetAbove: return "target_above";
    case UipiVerdict::Unknown: return "unknown";
  }
  // Reached only by a value outside the enum, which is reported as "unknown".
  return "unknown";
}

platform::IntegrityFacts target_integrity_level(platform::Windows& windows,
                                                platform::WindowId window) {
  return windows.integrity(window);
}

UipiVerdict uipi_verdict(const platform::IntegrityFacts& facts) {
  // Compares the optional, so only a known true matches; an absent or false flag falls through to
  // the level comparison.
  if (facts.ui_access == true) return UipiVerdict::UiAccess;
  const auto* sender = std::get_if<std::uint32_t>(&facts.sender);
  const auto* target = std::get_if<std::uint32_t>(&facts.target);
  // Either level unread gives `Unknown`, which the caller lets pass.
  if (sender == nullptr || target == nullptr) return UipiVerdict::Unknown;
  // Strictly greater refuses: sender 0x2000 with target 0x3000 gives `TargetAbove`, while both at
  // 0x3000 give `Deliverable`.
  return *target > *sender ? UipiVerdict::TargetAbove : UipiVerdict::Deliverable;
}

std::string integrity_level_text(const platform::IntegrityLevel& level) {
  if (const auto* v = std::get_if<std::uint32_t>(&level)) return fmt::format("0x{:x}", *v);
  return fmt::format("unknown({})",
                     platform::integrity_error_tag(std::get<platform::IntegrityProbeError>(level)));
}

util::Status<InjectOutcome> check_uipi_delivery(platform::Windows& windows,
                                                platform::WindowId window) {
  platform::IntegrityFacts facts = target_integrity_level(windows, window);
  UipiVerdict verdict = uipi_verdict(facts);
  // The flag is an optional bool, so it logs as one of three words.
  const char* ui_access = !facts.ui_access ? "unknown" : (*facts.ui_access ? "true" : "false");
  const char* suffix =
      verdict == UipiVerdict::TargetAbove
          ? " — Windows UIPI silently drops SendInput and Ctrl+V into a higher-integrity window "
            "(measured 2026-10-16). REFUSED as INJECT_TARGET_ELEVATED before Stage 1: no "
            "foreground switch, no clipboard write, no keystroke"
          : "";
  forensic::forensic_tagged(
      "inject", fmt::format("uipi hwnd={} target_pid={} sender_il={} target_il={} ui_access={} "
                            "verdict={}{}",
                            window, facts.target_pid, integrity_level_text(facts.sender),
                            integrity_level_text(facts.target), ui_access,
                            uipi_verdict_word(verdict), suffix));
  // `Deliverable`, `UiAccess` and `Unknown` all pass.
  if (verdict != UipiVerdict::TargetAbove) return util::ok();
  InjectOutcome refusal;
  refusal.error = codes::target_elevated;
  refusal.ok = false;
  refusal.mode = InjectMode::Cached;
  // Both `std::get` calls find numbers here, since `TargetAbove` is reached only after both
  // `get_if` calls succeeded.
  refusal.detail = fmt::format(
      "target window's process integrity 0x{:x} is above Sorvane's 0x{:x}; Windows UIPI drops "
      "SendInput and Ctrl+V into it without reporting an error, so nothing was typed and the "
      "clipboard was not touched. The row is on the PC's timeline and can be re-injected into a "
      "window that is not elevated.",
      std::get<std::uint32_t>(facts.target), std::get<std::uint32_t>(facts.sender));
  return util::Err{std::move(refusal)};
}

}  // namespace sorvane::inject
