// The accessibility focus probe: a second opinion, asked only when the GUI focus verdict is
// `Unknown`, on whether the focused element of the foreground window is an enabled, writable
// text field. It only sets the outcome's focus evidence and never refuses.
//
// A foreground application that does not answer must not stall the injection: the probe runs
// on a thread of its own and is given 120 ms of real time; a late answer counts as
// `Inconclusive` and the probe thread finishes alone (the accessibility backend bounds its own
// calls, so it always ends). `stage1b_msaa` runs on the injecting thread inside the inject lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/desktop.hpp"

namespace sorvane::inject {

struct MsaaProbeRecord {
  // Why the probe stopped early; empty when it reached the focused element.
  std::string note;
  std::uint32_t depth = 0;
  std::uint32_t role = 0;
  std::uint32_t state = 0;
  // Milliseconds from the probe's start until it finished.
  std::uint32_t elapsed = 0;
  bool answered = false;
  // The focused element's name equals the foreground window's title.
  bool shell_name = false;

  friend bool operator==(const MsaaProbeRecord&, const MsaaProbeRecord&) = default;
};

enum class MsaaVerdict { Editable, Inconclusive };
const char* msaa_verdict_word(MsaaVerdict verdict);

inline constexpr std::chrono::milliseconds kMsaaBudget{120};
inline constexpr const char* kMsaaSwitch = "SORVANE_MSAA_FOCUS_PROBE";
inline constexpr const char* kBudgetExceededNote =
    "budget exceeded — the foreground app did not answer in time";

// The switch's value turns the probe off only when it is exactly "false" or "0" (unset: on).
bool msaa_probe_switched_off(const char* value);

// The probe itself, on the calling thread: the foreground window, its title and its focused
// element as the accessibility service describes it.
MsaaProbeRecord msaa_focus_probe(const platform::Desktop& desktop);
// Runs the probe on a new thread (never joined) and waits at most `budget`; a late or missing
// answer gives the "budget exceeded" record.
MsaaProbeRecord run_msaa_probe_budgeted(const platform::Desktop& desktop,
                                        std::chrono::milliseconds budget = kMsaaBudget);
// Editable only when answered, at least one hop deep, a text role, neither disabled nor
// read-only, and not merely named like the window.
MsaaVerdict msaa_verdict(const MsaaProbeRecord& record);
// "msaa answered=… d=… role=0x… state=0x… shellName=… ms=… <note>".
std::string describe_msaa_record(const MsaaProbeRecord& record);
// Reads the switch, probes within the budget, logs under "inject" and answers the verdict.
MsaaVerdict stage1b_msaa(const platform::Desktop& desktop);
MsaaVerdict stage1b_msaa();

}  // namespace sorvane::inject
