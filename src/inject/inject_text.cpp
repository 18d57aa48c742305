#include "inject/inject_text.hpp"

#include <fmt/format.h>

#include "focus/focus_diagnostic.hpp"
#include "forensic/forensic_log.hpp"
#include "inject/app_learning.hpp"
#include "inject/focus_probe.hpp"
#include "inject/integrity.hpp"
#include "inject/text_route.hpp"
#include "inject/typing.hpp"
#include "platform/desktop.hpp"
#include "util/text.hpp"

namespace sorvane::inject {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kCjkRanges[] = {
    {0x1100, 0x11FF}, {0x2E80, 0x2FDF}, {0x3000, 0x303F}, {0x3040, 0x30FF},
    {0x3130, 0x318F}, {0x31C0, 0x31EF}, {0x31F0, 0x31FF}, {0x3200, 0x33FF},
    {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7AF}, {0xF900, 0xFAFF},
    {0xFE10, 0xFE1F}, {0xFE30, 0xFE4F}, {0xFF00, 0xFFEF}, {0x20000, 0x3FFFF},
};

void log_inject(std::string_view message) {
  forensic::forensic_tagged("inject", message);
}

InjectOutcome refusal(std::string_view code, std::string detail, InjectMode mode,
                      std::optional<FocusEvidence> evidence = std::nullopt) {
  InjectOutcome out;
  out.detail = std::move(detail);
  out.error = code;
  out.ok = false;
  out.mode = mode;
  out.focus_evidence = evidence;
  return out;
}

InjectOutcome clipboard_success() {
  InjectOutcome out;
  out.ok = true;
  out.mode = InjectMode::Clipboard;
  return out;
}

// The chord that pastes in the application: its terminal chord, else Ctrl+V.
PasteChord chord_for(const std::optional<std::string>& app) {
  const TerminalApp* terminal = app ? find_terminal_app(*app) : nullptr;
  return terminal && terminal->paste ? *terminal->paste : PasteChord::CtrlV;
}

InjectOutcome clipboard_first(std::string_view text, const std::optional<std::string>& app,
                              RouteReason reason, const ClipboardOps& ops) {
  PasteResult pasted = paste_text_via_clipboard(ops, text, chord_for(app));
  if (pasted) {
    const PasteLanding& l = pasted.value();
    log_inject(fmt::format("text paste DONE — {} sendinput=not-attempted({})",
                           delivery_evidence_text(l.served, l.read_back, l.held_ms),
                           route_reason_text(reason)));
    return clipboard_success();
  }
  const InjectError& e = pasted.error();
  if (e.kind == InjectError::Kind::SubmissionUncertain) return uncertain_outcome(e.display());
  if (e.kind == InjectError::Kind::TargetChanged) {
    // The focus is no longer the target: keystrokes would land in whatever took its place.
    return refusal(codes::focus_lost,
                   fmt::format("clipboard route failed ({}), no SendInput fallback — the focus is "
                               "no longer the target, so nothing was typed; {}",
                               codes::focus_lost, e.display()),
                   InjectMode::Cached);
  }
  InjectOutcome typed = type_text_sendinput(text, app);
  return join_outcome_details(
      std::move(typed),
      fmt::format("clipboard route failed ({}), fell back to SendInput typing — a typed delivery "
                  "cannot be verified and some targets silently mangle or drop it (the corruption "
                  "the route exists to avoid), but a dropped utterance would be worse",
                  codes::clipboard_fail));
}

InjectOutcome sendinput_first(std::string_view text, const std::optional<std::string>& app,
                              const ClipboardOps& ops) {
  std::size_t delivered = 0;
  InjectOutcome typed = type_text_sendinput(text, app, &delivered);
  if (typed.ok) return typed;
  if (delivered > 0) {
    // Part of the text is in the target already; pasting all of it would put those lines in
    // twice.
    return join_outcome_details(
        std::move(typed),
        fmt::format("the SendInput call failed after part of the text was typed ({} key events "
                    "delivered); no clipboard fallback, so that no line lands twice",
                    delivered));
  }
  PasteResult pasted = paste_text_via_clipboard(ops, text, chord_for(app));
  if (pasted) {
    const PasteLanding& l = pasted.value();
    log_inject(
        fmt::format("text paste DONE — {} sendinput=failed (receipt not a gate since "
                    "2026-07-30)",
                    delivery_evidence_text(l.served, l.read_back, l.held_ms)));
    InjectOutcome out = clipboard_success();
    out.detail = fmt::format("the SendInput call failed ({}), delivered by clipboard paste instead",
                             typed.error.value_or(codes::sendinput_fail));
    return out;
  }
  const InjectError& e = pasted.error();
  if (e.kind == InjectError::Kind::SubmissionUncertain) {
    return join_outcome_details(uncertain_outcome(e.display()),
                                "the SendInput call failed; clipboard fallback submission is "
                                "uncertain");
  }
  constexpr std::string_view note =
      "the SendInput call failed, and the clipboard fallback failed too";
  if (e.kind == InjectError::Kind::TargetChanged) {
    return refusal(codes::focus_lost, fmt::format("{}; {}", note, e.display()), InjectMode::Cached);
  }
  return refusal(codes::clipboard_fail,
                 fmt::format("{}; both paths failed; paste={}", note, e.display()),
                 InjectMode::Clipboard);
}

InjectOutcome inject_checked(std::string_view text, const std::optional<focus::WindowInfo>& target,
                             const SetForegroundFn& set_foreground, const FocusProbeFn& focus_probe,
                             const SelfFocusProbeFn& self_focus_probe) {
  if (text.empty())
    return InjectOutcome{std::nullopt, std::nullopt, true, InjectMode::SendInput, std::nullopt};
  auto lock = take_inject_lock();

  std::size_t count = util::count_scalars(text);
  if (count > kMaxInjectCodePoints) {
    return refusal(
        codes::target_invalid,
        fmt::format("inject text {} chars exceeds cap {}; rejected", count, kMaxInjectCodePoints),
        InjectMode::SendInput);
  }

  std::optional<focus::WindowInfo> live = target;
  if (live && live->hwnd == 0) live.reset();
  std::optional<FocusEvidence> evidence;
  std::optional<std::string> app;

  bool own_editable = false;
  if (!live) {
    SelfWindowJudgement j = judge_self_window(self_focus_probe);
    if (auto* out = std::get_if<InjectOutcome>(&j)) return *out;
    if (std::holds_alternative<TypeNowEditable>(j)) {
      own_editable = true;
      evidence = FocusEvidence::Editable;
    }
  }

  if (!own_editable) {
    platform::Desktop desktop = platform::current_desktop();
    if (live) {
      auto uipi = check_uipi_delivery(*desktop.windows, live->hwnd);
      if (!uipi) return uipi.error();
    }
    if (auto refused = stage1_set_foreground(live, set_foreground)) return *refused;
    switch (focus_probe()) {
      case focus::GuiFocusState::Input:
        evidence = FocusEvidence::Editable;
        break;
      case focus::GuiFocusState::NotInput:
        return refusal(codes::no_text_target,
                       "keyboard focus is not in an input state (nothing focused, or a menu / "
                       "move-resize is active) — synthetic characters there fire the app's "
                       "single-key accelerators, so nothing was typed",
                       InjectMode::SendInput, FocusEvidence::NotEditable);
      case focus::GuiFocusState::Unknown:
        evidence = stage1b_msaa(desktop) == MsaaVerdict::Editable ? FocusEvidence::Editable
                                                                  : FocusEvidence::Unknown;
        break;
    }
    if (!live->app.empty()) app = live->app;
  }

  InjectOutcome out = submit_text(text, app);
  out.focus_evidence = evidence;
  return out;
}

}  // namespace

util::PoisonableMutex& inject_lock() {
  static util::PoisonableMutex* lock = new util::PoisonableMutex();
  return *lock;
}

util::PoisonableMutex::Guard take_inject_lock() {
  util::PoisonableMutex::Guard guard = inject_lock().lock();
  guard.take_over();
  return guard;
}

util::OrderedJson focus_diagnostic_report() {
  auto lock = take_inject_lock();
  return focus::focus_diagnostic();
}

bool set_foreground_window(platform::WindowId window) {
  if (window == 0) return false;
  return platform::current_desktop().windows->activate(window).is_ok();
}

const TerminalApp* find_terminal_app(std::string_view app) {
  if (app.size() > kTerminalNameMax) return nullptr;
  std::string lower = util::ascii_lower(app);
  for (const TerminalApp& t : kTerminalApps) {
    if (lower == t.name) return &t;
  }
  return nullptr;
}

bool is_terminal_app(std::string_view app) {
  return find_terminal_app(app) != nullptr;
}

bool has_cjk_or_fullwidth(std::string_view text) {
  for (char32_t cp : util::decode_utf8(text)) {
    for (const CodePointRange& r : kCjkRanges) {
      if (cp >= r.first && cp <= r.last) return true;
    }
  }
  return false;
}

const char* route_reason_text(RouteReason reason) {
  switch (reason) {
    case RouteReason::ImeSafeContent:
      return "ime-safe content route: text carries CJK/fullwidth chars, and a CN-state IME in some "
             "TSF apps doubles typed fullwidth punctuation and swallows the next char — "
             "docs/archive/strategy/2026-08-21-ime-safe-inject-routing-design.md";
    case RouteReason::Learned:
      return "this app hard-rejected SendInput before (per-app learning), so typing here is known "
             "broken rather than merely unverifiable";
    case RouteReason::Default:
      return "default path since 0.3.32: a typed injection cannot be verified (SendInput Ok means "
             "Windows queued the events, not that the target received them) and its failures are "
             "silent — measured on Cursor 2026-08-26 and WeChat 2026-08-21";
  }
  return "";
}

InjectOutcome join_outcome_details(InjectOutcome outcome, std::string_view note) {
  outcome.detail =
      outcome.detail ? fmt::format("{}; {}", note, *outcome.detail) : std::string(note);
  return outcome;
}

InjectOutcome submit_text(std::string_view text, const std::optional<std::string>& app,
                          const ClipboardOps& ops) {
  const TerminalApp* terminal = app ? find_terminal_app(*app) : nullptr;
  if (terminal && !terminal->paste) {
    // No key pastes the clipboard there: an offer could only be lost, so every text is typed.
    InjectOutcome typed = type_text_sendinput(text, app);
    if (typed.ok) return typed;
    return join_outcome_details(std::move(typed),
                                "no clipboard fallback: this terminal has no key that pastes "
                                "the clipboard");
  }
  bool pinned = app && is_clipboard_pinned(*app);
  bool cjk = has_cjk_or_fullwidth(text);
  if (cjk || pinned) {
    return clipboard_first(text, app, cjk ? RouteReason::ImeSafeContent : RouteReason::Learned,
                           ops);
  }
  if (terminal) return sendinput_first(text, app, ops);
  return clipboard_first(text, app, RouteReason::Default, ops);
}

InjectOutcome submit_text(std::string_view text, const std::optional<std::string>& app) {
  return submit_text(text, app, system_clipboard_ops());
}

SelfWindowJudgement judge_self_window(const SelfFocusProbeFn& self_focus_probe) {
  focus::SelfFocusFinding finding = self_focus_probe();
  if (auto* own = std::get_if<focus::OwnEditable>(&finding)) {
    forensic::forensic_tagged(
        "self-focus",
        fmt::format("own window hwnd={} is foreground WITH an editable focus — typing into Sorvane "
                    "itself (owner 2026-08-02 F1a). In-process judgement, not the cross-process "
                    "one.",
                    own->window));
    return TypeNowEditable{own->window};
  }
  if (auto* none = std::get_if<focus::OwnNotEditable>(&finding)) {
    const char* word = focus::self_focus_refusal_word(none->reason);
    forensic::forensic_tagged(
        "self-focus",
        fmt::format("own window is foreground with NO editable focus ({}) → ok=false mode=cached "
                    "err={}; nothing typed, no focus taken. The row is on this PC's timeline.",
                    word, codes::self_window_no_input));
    return refusal(
        codes::self_window_no_input,
        fmt::format("the foreground window belongs to Sorvane and no editable element "
                    "holds focus in it ({}) — nothing was typed. owner 2026-08-02: "
                    "自家窗口的判定是精确的（同进程），不适用跨进程的「判不了就打」默认值.",
                    word),
        InjectMode::Cached, FocusEvidence::NotEditable);
  }
  return GoOn{};
}

std::optional<InjectOutcome> stage1_set_foreground(const std::optional<focus::WindowInfo>& target,
                                                   const SetForegroundFn& set_foreground) {
  if (!target || target->hwnd == 0) {
    return refusal(codes::focus_lost, "Stage-1: no locked/live target XID", InjectMode::Cached);
  }
  if (!set_foreground(target->hwnd)) {
    return refusal(
        codes::focus_lost,
        fmt::format("Stage-1: SetForegroundWindow(hwnd={}) returned FALSE", target->hwnd),
        InjectMode::Cached);
  }
  return std::nullopt;
}

InjectOutcome inject_text(std::string_view text, const std::optional<focus::WindowInfo>& target,
                          const SetForegroundFn& set_foreground) {
  return inject_checked(
      text, target, set_foreground, [] { return focus::classify_gui_focus(); },
      [] { return focus::probe_self_focus(); });
}

InjectOutcome inject_text_with_focus_probe(std::string_view text,
                                           const std::optional<focus::WindowInfo>& target,
                                           const SetForegroundFn& set_foreground,
                                           const FocusProbeFn& focus_probe,
                                           const SelfFocusProbeFn& self_focus_probe) {
  return inject_checked(text, target, set_foreground, focus_probe, self_focus_probe);
}

}  // namespace sorvane::inject
