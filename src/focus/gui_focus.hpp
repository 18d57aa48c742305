// The GUI focus verdict: whether the foreground window's keyboard focus is in an input
// (`Input`), plainly not (`NotInput`: nothing focused, a menu or a move/resize loop), or cannot
// be told (`Unknown`, which hands over to the accessibility probe). Stateless; any thread (the
// inject path calls it inside the inject lock, after bringing the target forward).
#pragma once

#include <string>

#include "platform/windows.hpp"

namespace sorvane::focus {

enum class GuiFocusState { Input, NotInput, Unknown };

// "Input", "NotInput", "Unknown".
const char* gui_focus_state_word(GuiFocusState state);

using GuiFocusProbe = platform::GuiFocusFacts;

// The menu and move/resize flags; the caret-blinking flag does not count.
inline constexpr std::uint32_t kNotInputFlags = 0x1E;

// Reads the foreground window's focus facts now.
GuiFocusProbe probe_gui_focus(platform::Windows& windows);
// The verdict of a probe (pure).
GuiFocusState gui_focus_verdict(const GuiFocusProbe& probe);
// "state=… gui_ok=… flags=0x… focus=0x… class=… caret=0x… himc=…".
std::string describe_gui_focus_probe(const GuiFocusProbe& probe);
// Probes, logs the probe under "inject" ("stage1b …") and answers the verdict.
GuiFocusState classify_gui_focus(platform::Windows& windows);
// The same on the process's desktop.
GuiFocusState classify_gui_focus();

}  // namespace sorvane::focus
