// Whether keystrokes and a paste can reach the target at all: compares the integrity level of
// the target window's process with this process's own, refusing a target strictly above us
// (when we lack uiAccess) before anything is touched. Every unknown level passes. On X11 there
// is no such isolation and the levels are always equal. Stateless; the injecting thread, inside
// the inject lock.
#pragma once

#include "inject/outcome.hpp"
#include "platform/windows.hpp"
#include "util/result.hpp"

namespace sorvane::inject {

enum class UipiVerdict { Deliverable, UiAccess, TargetAbove, Unknown };
// "deliverable", "ui_access", "target_above", "unknown".
const char* uipi_verdict_word(UipiVerdict verdict);

platform::IntegrityFacts target_integrity_level(platform::Windows& windows,
                                                platform::WindowId window);
// First match wins: uiAccess; an unknown level; the target strictly above; else deliverable.
UipiVerdict uipi_verdict(const platform::IntegrityFacts& facts);
// "0x2000", or "unknown(no_window_process)".
std::string integrity_level_text(const platform::IntegrityLevel& level);
// Probes, logs the comparison under "inject" and answers "passed" or the INJECT_TARGET_ELEVATED
// refusal.
util::Status<InjectOutcome> check_uipi_delivery(platform::Windows& windows,
                                                platform::WindowId window);

}  // namespace sorvane::inject
