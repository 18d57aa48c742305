/*
 * Gives the injection enums their log words and the `InjectError` variants their display texts,
 * and maps desktop errors into `InjectError`. Also builds the key-event batches that typing and
 * chords send. `release_keys_left_down` replays the accepted prefix of a partly delivered batch to
 * find the keys still pressed, then sends their key-ups in reverse press order and logs the result
 * under "inject". Plain functions with no shared state.
 */
#include "inject/outcome.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"

namespace sorvane::inject {

const char* inject_mode_word(InjectMode mode) {
  switch (mode) {
    case InjectMode::SendInput: return "sendinput";
    case InjectMode::Clipboard: return "clipboard";
    case InjectMode::Cached: return "cached";
  }
  // A value outside the enum logs as "cached".
  return "cached";
}

const char* focus_evidence_word(FocusEvidence evidence) {
  switch (evidence) {
    case FocusEvidence::Editable: return "editable";
    case FocusEvidence::NotEditable: return "not_editable";
    case FocusEvidence::Unknown: return "unknown";
  }
  return "unknown";
}

std::string InjectError::display() const {
  switch (kind) {
    case Kind::SendInputRejected: return "SendInput rejected by app (returned 0)";
    case Kind::PlatformError: return fmt::format("X11 error: {}", code);
    // The value is shown as eight upper-case hex digits, e.g. 5 gives "hr=0x00000005".
    case Kind::PlatformCallFailed: return fmt::format("X11 {} failed: hr=0x{:08X}", text, code);
    case Kind::NotImplemented: return fmt::format("not implemented on this platform: {}", text);
    case Kind::NativeFailure: return fmt::format("native operation failed: {}", text);
    case Kind::TargetChanged: return fmt::format("verified target changed before input: {}", text);
    case Kind::SubmissionUncertain: return fmt::format("input submission uncertain: {}", text);
  }
  // A kind outside the enum displays as an empty string.
  return {};
}

InjectError inject_error_from(const platform::DesktopError& e) {
  if (e.kind == platform::DesktopError::Kind::NotImplemented) {
    return InjectError::not_implemented(e.what);
  }
  // A nonzero code wins over any text; only code 0 falls through to the described native failure.
  if (e.code != 0) return InjectError::platform_error(e.code);
  return InjectError::native_failure(platform::describe(e));
}

std::vector<platform::KeyEvent> unicode_key_events(std::u16string_view units) {
  std::vector<platform::KeyEvent> events;
  // Two events per UTF-16 unit, so a surrogate pair sends its two units separately as four events.
  events.reserve(units.size() * 2);
  for (char16_t u : units) {
    events.push_back({platform::KeyEvent::Kind::UnicodeDown, static_cast<std::uint16_t>(u)});
    events.push_back({platform::KeyEvent::Kind::UnicodeUp, static_cast<std::uint16_t>(u)});
  }
  return events;
}

std::vector<platform::KeyEvent> key_step_events(std::span<const KeyStep> steps) {
  std::vector<platform::KeyEvent> events;
  events.reserve(steps.size());
  for (const KeyStep& s : steps) {
    events.push_back(
        {s.up ? platform::KeyEvent::Kind::KeyUp : platform::KeyEvent::Kind::KeyDown, s.vk});
  }
  return events;
}

void release_keys_left_down(platform::Keyboard& keyboard, std::string_view label,
                            std::span<const KeyStep> steps, std::size_t sent,
                            std::size_t accepted) {
  std::vector<std::uint16_t> held;
  // Only the first `accepted` steps reached the system; the second bound keeps the index inside
  // `steps` when `accepted` exceeds their count.
  for (std::size_t i = 0; i < accepted && i < steps.size(); ++i) {
    const KeyStep& s = steps[i];
    if (s.up) {
      // A key-up drops the key entirely, and a repeated press is not added twice. For
      // `kCtrlVSteps` with 2 accepted, `held` is [control, key_v], and the ups are sent key_v
      // first, then control.
      std::erase(held, s.vk);
    } else if (std::find(held.begin(), held.end(), s.vk) == held.end()) {
      held.push_back(s.vk);
    }
  }
  if (held.empty()) return;
  std::vector<KeyStep> ups;
  for (auto it = held.rbegin(); it != held.rend(); ++it) ups.push_back({*it, true});
  auto events = key_step_events(ups);
  // The key-up batch's result is only logged, never retried.
  platform::KeyBatchResult r = keyboard.send(events);
  std::string keys = "[";
  for (std::size_t i = 0; i < ups.size(); ++i) {
    if (i > 0) keys += ", ";
    // Each key is at least 0x plus two hex digits (e.g. 0x11); wider codes take more.
    keys += fmt::format("{:#04x}", ups[i].vk);
  }
  keys += "]";
  forensic::forensic_tagged(
      "inject", fmt::format("{}: SendInput queued {}/{} events; released keys left down {}: {}/{} "
                            "key-up(s) queued",
                            label, accepted, sent, keys, r.accepted, ups.size()));
}

}  // namespace sorvane::inject
