// The focus diagnostic: what the GUI focus verdict would say about the current foreground
// window, with the window's identity, so the diagnostics page can show why an injection would be
// refused. Never fails: a failed query shows as 0, empty, false or "Unknown". Any thread (a
// synchronous command of the bridge).
#pragma once

#include <optional>
#include <string>

#include "focus/gui_focus.hpp"
#include "platform/windows.hpp"
#include "util/json.hpp"

namespace sorvane::focus {

struct FocusDiagnostic {
  GuiFocusState verdict = GuiFocusState::Unknown;
  // "INJECT_NO_TEXT_TARGET" for NotInput.
  std::optional<std::string> would_refuse;
  platform::WindowId foreground_hwnd = 0;
  std::string foreground_title;
  std::string foreground_process;
  platform::WindowId focus_hwnd = 0;
  platform::WindowId caret_hwnd = 0;
  bool gui_info_ok = false;
  bool focus_is_foreground = false;
};

FocusDiagnostic gather_focus_diagnostic(platform::Windows& windows);
// The nine keys in their declared order.
util::OrderedJson serialize_focus_diagnostic(const FocusDiagnostic& d);
// Gathers, logs it under "probe" and answers it.
FocusDiagnostic focus_diagnostic(platform::Windows& windows);
// The command: on the process's desktop, as JSON. The verdict probes for a keyboard grab (X11
// grabs the keyboard for an instant), which must never meet keys being typed: callers use
// `inject::focus_diagnostic_report`, which runs it inside the inject lock.
util::OrderedJson focus_diagnostic();

}  // namespace sorvane::focus
