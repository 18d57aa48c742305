// The pieces of the text entry below the checks: the route choice (`submit_text`: clipboard
// first, or keystrokes first for terminals), the fallbacks between the two routes, the judgement
// of this program's own window in front, and bringing the target forward.
//
// The injecting thread only, inside the inject lock (the picture paste uses
// `stage1_set_foreground` too).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "inject/clipboard_paste.hpp"
#include "inject/inject_text.hpp"
#include "inject/outcome.hpp"

namespace sorvane::inject {

// Applications typed by keystrokes first (their paste chord is Ctrl+Shift+V), lower case: the
// Windows consoles and terminals, then the Linux terminal programs.
inline constexpr std::array<std::string_view, 39> kTerminalApps = {
    "cmd",         "conhost",        "openconsole",
    "powershell",  "pwsh",           "windowsterminal",
    "wt",          "alacritty",      "conemu",
    "conemu64",    "hyper",          "kitty",
    "mintty",      "mobaxterm",      "putty",
    "tabby",       "terminus",       "wezterm",
    "wezterm-gui", "xshell",         "securecrt",
    "xterm",       "uxterm",         "gnome-terminal-server",
    "konsole",     "xfce4-terminal", "mate-terminal",
    "lxterminal",  "tilix",          "terminator",
    "urxvt",       "rxvt",           "st",
    "qterminal",   "terminology",    "sakura",
    "guake",       "tilda",          "yakuake"};

// The longest name on the list; longer names are never compared.
inline constexpr std::size_t kTerminalNameMax = [] {
  std::size_t m = 0;
  for (std::string_view n : kTerminalApps) m = n.size() > m ? n.size() : m;
  return m;
}();

// Whole-name equality after folding ASCII A-Z to lower case; nothing else is folded or trimmed.
bool is_terminal_app(std::string_view app);
// The text holds a CJK or full-width code point.
bool has_cjk_or_fullwidth(std::string_view text);

enum class RouteReason { ImeSafeContent = 0, Learned = 1, Default = 2 };
const char* route_reason_text(RouteReason reason);

// The outcome with `detail` replaced by `note`, or by "{note}; {old detail}".
InjectOutcome join_outcome_details(InjectOutcome outcome, std::string_view note);

// The delivery of the checked text; `focus_evidence` is left absent. `app` is the target's
// application name or none.
InjectOutcome submit_text(std::string_view text, const std::optional<std::string>& app);
// The same with the clipboard operations passed in.
InjectOutcome submit_text(std::string_view text, const std::optional<std::string>& app,
                          const ClipboardOps& ops);

struct TypeNowEditable {
  platform::WindowId window = 0;
};
struct GoOn {};
using SelfWindowJudgement = std::variant<TypeNowEditable, InjectOutcome, GoOn>;
// This program's own window in front: type into it (editable focus) or refuse; else go on.
SelfWindowJudgement judge_self_window(const SelfFocusProbeFn& self_focus_probe);

// No target, or the target not brought forward: the INJECT_FOCUS_LOST refusal.
std::optional<InjectOutcome> stage1_set_foreground(const std::optional<focus::WindowInfo>& target,
                                                   const SetForegroundFn& set_foreground);

}  // namespace sorvane::inject
