// The one door through which text reaches another application's window: `inject_text` takes
// the process-wide inject lock, checks the target (length cap, own window, integrity, bringing
// the target forward, the keyboard focus) and then delivers the text, pasted through the
// clipboard or typed as Unicode keystrokes, falling back from one route to the other where that
// cannot put the text in twice. Every injection of the process (text, control-key punctuation,
// pictures) runs one at a time under `inject_lock`.
//
// Any thread (socket threads, command tasks); the call blocks for the whole injection, up to the
// paste hold of 1.5 s, and is meant for a thread that may wait that long.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "focus/gui_focus.hpp"
#include "focus/self_focus.hpp"
#include "focus/window_info.hpp"
#include "inject/outcome.hpp"
#include "platform/windows.hpp"
#include "util/json.hpp"
#include "util/poison_mutex.hpp"

namespace sorvane::inject {

// The longest text, in Unicode code points, that one injection accepts.
inline constexpr std::size_t kMaxInjectCodePoints = 100000;

// Brings a window to the foreground; true when it verifiably got there. Called with the
// target's id (never 0).
using SetForegroundFn = std::function<bool(platform::WindowId)>;
// The keyboard-focus verdict on the foreground window (the program passes
// `focus::classify_gui_focus`).
using FocusProbeFn = std::function<focus::GuiFocusState()>;
// The judgement of this program's own window in front (the program passes
// `focus::probe_self_focus`).
using SelfFocusProbeFn = std::function<focus::SelfFocusFinding()>;

// The process-wide inject lock; guards no data, holding it means an injection is running.
// Created at first use, lives for the process.
util::PoisonableMutex& inject_lock();
// Takes the inject lock, waiting as long as another injection holds it; a lock left poisoned by
// a failed injection is taken all the same (and marked sound again).
util::PoisonableMutex::Guard take_inject_lock();

// The focus diagnostic command (`focus::focus_diagnostic`) inside the inject lock: its focus
// probe grabs the keyboard for an instant, which must not happen while an injection types.
util::OrderedJson focus_diagnostic_report();

// The program's `set_foreground`: false for window 0, else whether the desktop's verified
// activation succeeded.
bool set_foreground_window(platform::WindowId window);

// Injects `text` (UTF-8) into `target` (only its `hwnd` and `app` are used; a target whose
// `hwnd` is 0 counts as none). Without a target only this program's own window with an editable
// focus ever receives text. Uses the process's desktop, `classify_gui_focus` and
// `probe_self_focus`.
InjectOutcome inject_text(std::string_view text, const std::optional<focus::WindowInfo>& target,
                          const SetForegroundFn& set_foreground);

// The same steps with the focus verdict and the self-window judgement passed in.
InjectOutcome inject_text_with_focus_probe(std::string_view text,
                                           const std::optional<focus::WindowInfo>& target,
                                           const SetForegroundFn& set_foreground,
                                           const FocusProbeFn& focus_probe,
                                           const SelfFocusProbeFn& self_focus_probe);

}  // namespace sorvane::inject
