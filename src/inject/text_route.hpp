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

// Terminal applications, lower case, with the chord that pastes the clipboard in each. They are
// typed by keystrokes first; a terminal with no chord that pastes the clipboard by default (the
// xterm family and rxvt paste only the primary selection, and take Ctrl+Shift+V as ^V) is typed
// for every text, CJK included, and never offered a paste.
struct TerminalApp {
  std::string_view name;
  std::optional<PasteChord> paste;
};

inline constexpr std::optional<PasteChord> kShiftV = PasteChord::CtrlShiftV;
inline constexpr std::optional<PasteChord> kNoPaste = std::nullopt;

inline constexpr std::array<TerminalApp, 42> kTerminalApps = {{
    // Windows consoles and terminals.
    {"cmd", kShiftV},
    {"conhost", kShiftV},
    {"openconsole", kShiftV},
    {"powershell", kShiftV},
    {"pwsh", kShiftV},
    {"windowsterminal", kShiftV},
    {"wt", kShiftV},
    {"conemu", kShiftV},
    {"conemu64", kShiftV},
    {"mintty", kShiftV},
    {"mobaxterm", kShiftV},
    {"putty", kShiftV},
    {"xshell", kShiftV},
    {"securecrt", kShiftV},
    // Terminals of both systems, and the Linux terminal programs that bind Ctrl+Shift+V.
    {"alacritty", kShiftV},
    {"hyper", kShiftV},
    {"kitty", kShiftV},
    {"tabby", kShiftV},
    {"terminus", kShiftV},
    {"wezterm", kShiftV},
    {"wezterm-gui", kShiftV},
    {"gnome-terminal-server", kShiftV},
    {"konsole", kShiftV},
    {"xfce4-terminal", kShiftV},
    {"mate-terminal", kShiftV},
    {"lxterminal", kShiftV},
    {"tilix", kShiftV},
    {"terminator", kShiftV},
    {"st", kShiftV},
    {"stterm", kShiftV},
    {"qterminal", kShiftV},
    {"terminology", kShiftV},
    {"sakura", kShiftV},
    {"guake", kShiftV},
    {"tilda", kShiftV},
    {"yakuake", kShiftV},
    // No clipboard paste chord by default. rxvt-unicode pastes the clipboard with Ctrl+Meta+V
    // only, a chord the shell also reads as Meta: it is typed like the rest of its family.
    {"xterm", kNoPaste},
    {"uxterm", kNoPaste},
    {"koi8rxterm", kNoPaste},
    {"rxvt", kNoPaste},
    {"urxvt", kNoPaste},
    {"rxvt-unicode", kNoPaste},
}};

// The longest name on the list; longer names are never compared.
inline constexpr std::size_t kTerminalNameMax = [] {
  std::size_t m = 0;
  for (const TerminalApp& t : kTerminalApps) m = t.name.size() > m ? t.name.size() : m;
  return m;
}();

// The terminal of that name (same comparison as `is_terminal_app`), or none.
const TerminalApp* find_terminal_app(std::string_view app);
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
