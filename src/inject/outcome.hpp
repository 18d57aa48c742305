// The shared terms of injection: `InjectOutcome`, the answer of every text and picture
// injection, with its error codes; `InjectError`, the error of the typing and clipboard
// primitives, with its display texts; and the key events that typing, the paste chord and the
// control keys send, with the recovery that releases keys a partly accepted batch left down.
// Plain values; `release_keys_left_down` runs on the injecting thread inside the inject lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_error.hpp"
#include "platform/keyboard.hpp"

namespace sorvane::inject {

enum class InjectMode : std::uint8_t { SendInput = 0, Clipboard = 1, Cached = 2 };
enum class FocusEvidence : std::uint8_t { Editable = 0, NotEditable = 1, Unknown = 2 };

// "sendinput", "clipboard", "cached".
const char* inject_mode_word(InjectMode mode);
// "editable", "not_editable", "unknown".
const char* focus_evidence_word(FocusEvidence evidence);

// The error codes that text and picture injection answer.
namespace codes {
inline constexpr std::string_view target_invalid = "INJECT_TARGET_INVALID";
inline constexpr std::string_view self_window_no_input = "INJECT_SELF_WINDOW_NO_INPUT";
inline constexpr std::string_view target_elevated = "INJECT_TARGET_ELEVATED";
inline constexpr std::string_view focus_lost = "INJECT_FOCUS_LOST";
inline constexpr std::string_view no_text_target = "INJECT_NO_TEXT_TARGET";
inline constexpr std::string_view sendinput_fail = "INJECT_SENDINPUT_FAIL";
inline constexpr std::string_view clipboard_fail = "INJECT_CLIPBOARD_FAIL";
inline constexpr std::string_view submission_uncertain = "INJECT_SUBMISSION_UNCERTAIN";
inline constexpr std::string_view image_unsupported = "INJECT_IMAGE_UNSUPPORTED";
}  // namespace codes

// The answer of one injection. `Cached` means nothing was typed or pasted and the row stays on
// the timeline for a manual re-inject.
struct InjectOutcome {
  std::optional<std::string> detail;
  // One of `codes`; absent on success.
  std::optional<std::string_view> error;
  bool ok = false;
  InjectMode mode = InjectMode::SendInput;
  // Absent when no focus judgement was made.
  std::optional<FocusEvidence> focus_evidence;

  friend bool operator==(const InjectOutcome&, const InjectOutcome&) = default;
};

// The error of the typing and clipboard primitives.
struct InjectError {
  enum class Kind : std::uint8_t {
    SendInputRejected,    // the batch was refused without a reason
    PlatformError,        // `code`: the display server's or system's error code
    PlatformCallFailed,   // `text`: the call; `code`: its result value
    NotImplemented,       // `text`: what
    NativeFailure,        // `text`: what failed
    TargetChanged,        // `text`: the verified target is no longer in front
    SubmissionUncertain,  // `text`: it cannot be known whether the input arrived
  };
  Kind kind = Kind::SendInputRejected;
  std::uint32_t code = 0;
  std::string text;

  static InjectError sendinput_rejected() { return {Kind::SendInputRejected, 0, {}}; }
  static InjectError platform_error(std::uint32_t code) { return {Kind::PlatformError, code, {}}; }
  static InjectError call_failed(std::string call, std::uint32_t value) {
    return {Kind::PlatformCallFailed, value, std::move(call)};
  }
  static InjectError not_implemented(std::string what) {
    return {Kind::NotImplemented, 0, std::move(what)};
  }
  static InjectError native_failure(std::string what) {
    return {Kind::NativeFailure, 0, std::move(what)};
  }
  static InjectError target_changed(std::string what) {
    return {Kind::TargetChanged, 0, std::move(what)};
  }
  static InjectError submission_uncertain(std::string what) {
    return {Kind::SubmissionUncertain, 0, std::move(what)};
  }

  // The fixed display text of the variant.
  std::string display() const;

  friend bool operator==(const InjectError&, const InjectError&) = default;
};

// A desktop call's error in the primitives' terms: not implemented stays so; a coded error is a
// platform error with that code; one without a code is a native failure naming the call.
InjectError inject_error_from(const platform::DesktopError& e);

// One step of a key sequence: a virtual key pressed or released.
struct KeyStep {
  std::uint16_t vk = 0;
  bool up = false;
  friend bool operator==(const KeyStep&, const KeyStep&) = default;
};

inline constexpr KeyStep kEnterSteps[] = {{platform::vk::enter, false},
                                          {platform::vk::enter, true}};
inline constexpr KeyStep kShiftEnterSteps[] = {{platform::vk::shift, false},
                                               {platform::vk::enter, false},
                                               {platform::vk::enter, true},
                                               {platform::vk::shift, true}};
inline constexpr KeyStep kCtrlVSteps[] = {{platform::vk::control, false},
                                          {platform::vk::key_v, false},
                                          {platform::vk::key_v, true},
                                          {platform::vk::control, true}};

// Each unit's key down followed at once by its key up: 2 events per unit.
std::vector<platform::KeyEvent> unicode_key_events(std::u16string_view units);
// The virtual-key events of a sequence, in its order.
std::vector<platform::KeyEvent> key_step_events(std::span<const KeyStep> steps);

// After a batch of `steps` of which only `accepted` of `sent` events were delivered: releases
// every key the accepted steps left down, the most recently pressed first, in one batch, and
// logs it under "inject". Nothing is sent or logged when no key is left down.
void release_keys_left_down(platform::Keyboard& keyboard, std::string_view label,
                            std::span<const KeyStep> steps, std::size_t sent,
                            std::size_t accepted);

}  // namespace sorvane::inject
