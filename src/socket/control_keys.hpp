// Control keys chosen on the phone (`control:key`): a full-width punctuation mark is typed like
// dictated text; a flow key (tab, undo, enter, clear, space, backspace) is pressed as synthetic
// key chords in the target window. Every control key runs under the inject lock, so no key lands
// in the middle of a typed text or a paste. A flow key also becomes a control row on the
// timeline; the phone is answered with `control:key-result`. Control keys are not
// de-duplicated: a repeated key is pressed again.
//
// Runs on the callback thread of the session that received the event; both channels may run
// control keys at once (the inject lock orders them). The control-row counter is atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_error.hpp"
#include "socket/admission.hpp"
#include "socket/channel.hpp"
#include "socket/clock.hpp"
#include "socket/connect_config.hpp"
#include "socket/focus_lock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace sorvane::socket {

// Modifiers pressed in order around one key.
struct Chord {
  std::vector<std::uint16_t> modifiers;
  std::uint16_t key = 0;
  friend bool operator==(const Chord&, const Chord&) = default;
};

// The chords of a flow key; none for any other kind.
std::optional<std::vector<Chord>> control_key_chords(std::string_view kind);
// The mark (UTF-8) of a punctuation kind; none for any other kind.
std::optional<std::string_view> punctuation_mark(std::string_view kind);

enum class ControlOutcome : std::uint8_t {
  sent,
  no_target,
  foreground_refused,
  os_refused,
  send_failed,
  not_primary,
};
std::string_view control_outcome_name(ControlOutcome outcome);
// "injected" for `sent`, "failed" otherwise.
std::string_view control_outcome_status(ControlOutcome outcome);

// The keyboard took less than the whole chord sequence.
struct KeyChordError {
  std::optional<std::uint32_t> code;  // the display server's error code, when it gave one
  std::string display() const;
};

// Sends every chord (modifiers down, key down, key up, modifiers up in reverse) in one batch;
// keys a cut-short batch left down are released again. No chords: sent without a batch.
util::Status<KeyChordError> send_chord(std::span<const Chord> chords);

struct ControlKeyAnswer {
  enum class Kind : std::uint8_t { ok, refused, failed };
  Kind kind = Kind::ok;
  std::string reason;      // refused: the reason
  std::string error_code;  // failed: the code
  static ControlKeyAnswer ok() { return {}; }
  static ControlKeyAnswer refused(std::string reason) {
    return {Kind::refused, std::move(reason), {}};
  }
  static ControlKeyAnswer failed(std::string code) { return {Kind::failed, {}, std::move(code)}; }
  friend bool operator==(const ControlKeyAnswer&, const ControlKeyAnswer&) = default;
};

struct ControlKeyResult {
  ControlKeyAnswer answer;
  // No outcome: no control row.
  std::optional<ControlOutcome> outcome;
};

// Runs one kind against the target the session's lock state and the live foreground name.
ControlKeyResult execute_control_key(std::string_view kind, const SmokeAllowlist& allowlist,
                                     FocusLockCell& focus_lock);

// The log text of a flow key's outcome; `window` 0 is written as 0.
std::string describe_chord_outcome(ControlOutcome outcome, std::string_view detail,
                                   std::string_view kind, std::uint64_t window,
                                   std::size_t chord_count);

// Builds, logs and emits (as `sorvane://history-updated`, when `emit` is set) one control row.
void mint_control_row(const EmitHook& emit, Channel channel, std::string_view kind,
                      ControlOutcome outcome, const std::optional<std::string>& device_label,
                      const Clock& clock = *system_clock());

// The `control:key-result` body.
util::Json control_key_result_payload(std::string_view kind,
                                      const std::optional<std::string>& request_id,
                                      const ControlKeyAnswer& answer);
// Sends `control:key-result` through the socket client's plain emit; nothing is awaited and a
// failed emit is ignored.
void ack_control_key(const EmitHook& client_emit, std::string_view kind,
                     const std::optional<std::string>& request_id, const ControlKeyAnswer& answer);

// What the handler needs of its session.
struct ControlKeyContext {
  EmitHook emit;         // to the pages; empty: rows are only logged
  EmitHook client_emit;  // the socket client's plain emit
  HandlerContext handler;
  std::shared_ptr<const SmokeAllowlist> smoke_allowlist;
  std::shared_ptr<FocusLockCell> focus_lock;
  std::shared_ptr<const Clock> clock = system_clock();
};

// The session's handler of `control:key`: `args` are the event's arguments.
void on_control_key(std::span<const util::Json> args, const ControlKeyContext& context);

}  // namespace sorvane::socket
