// The inject operation: one parsed `inject:request` is judged in the de-duplication table, its
// request id claimed for the whole attempt, typed or pasted through text or picture injection at
// the resolved target, bracketed by the SPEAKING lock's inject steps, and answered with its
// `inject:result` body (or nothing), which is then recorded so that no re-send types it again.
// Before anything is typed, the id is already on disk as of unknown outcome, so that a process
// killed while typing never types it again after its restart.
// Deferred requests, replays, ledger hits, uncertain ids and remembered elevation refusals are
// answered without touching the lock, the foreground, the clipboard or the keyboard.
//
// Runs on the caller's thread (a socket callback thread, or a command worker for a local
// re-inject) and may wait up to 15 s for another attempt on the same id. It never holds two of
// its locks at once and holds none while text is typed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "focus/gui_focus.hpp"
#include "focus/window_info.hpp"
#include "inject/inject_text.hpp"
#include "inject/outcome.hpp"
#include "platform/windows.hpp"
#include "socket/clock.hpp"
#include "socket/sessions.hpp"
#include "socket/wire.hpp"

namespace sorvane::socket {

// How long a request waits for another attempt holding the same request id.
inline constexpr std::chrono::seconds kClaimDeadline{15};
// A text of more characters gets no trailing blank (it stays within the injection's cap).
inline constexpr std::size_t kTrailingBlankMaxChars = 99'999;

// What the inject operation needs of text and picture injection. The program passes the real
// entries (`program_inject_ops`); tests pass their own on the simulated desktop.
struct InjectOps {
  using SetForegroundFn = inject::SetForegroundFn;
  using FocusProbeFn = inject::FocusProbeFn;
  // (text, target (hwnd and app used), set_foreground)
  using InjectTextFn = std::function<inject::InjectOutcome(
      std::string_view, const std::optional<focus::WindowInfo>&, const SetForegroundFn&)>;
  // (image_b64, image_mime, target, set_foreground, focus_probe)
  using InjectImageFn = std::function<inject::InjectOutcome(
      std::string_view, std::string_view, const std::optional<focus::WindowInfo>&,
      const SetForegroundFn&, const FocusProbeFn&)>;

  InjectTextFn inject_text;
  InjectImageFn inject_image;
  SetForegroundFn set_foreground;
  FocusProbeFn focus_probe;
  // The wall clock of `now_ms`, `injected_at` and the lock steps.
  std::shared_ptr<const Clock> clock = system_clock();
  std::chrono::nanoseconds claim_deadline = kClaimDeadline;
};

// The program's entries: `inject::inject_text`, `inject::inject_image`,
// `inject::set_foreground_window` and `focus::classify_gui_focus`, the system clock and the 15 s
// deadline.
InjectOps program_inject_ops();

// Judges, claims, injects and records one request; answers its `inject:result` body, or none
// (a byte-window repeat, or another attempt still held the id after the deadline). An exception
// from the injection propagates: the SPEAKING lock is put back as a finished inject leaves it,
// and the claim's release records the id as uncertain.
// `allow_click_to_front` is true only for a local re-inject of a row. The context's `focus_lock`,
// `speaking_deadline` and `dedup_table` are present (a session's always are); `smoke_allowlist`
// may be null (no allowlist).
std::optional<Json> run_inject(const InjectRequest& request, const RequestContext& context,
                               bool allow_click_to_front, const InjectOps& ops);

// The text to type: unchanged, or with one blank appended where the script separates words by
// blanks.
std::string with_trailing_space(std::string_view text);
// Letters and numbers of scripts written without blanks between words (Thai, Lao, Myanmar, Khmer,
// CJK, kana, Bopomofo, Yi, Tangut; not Hangul).
bool is_spaceless_script(char32_t cp);

}  // namespace sorvane::socket
