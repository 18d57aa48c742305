/*
 * Handles a phone's `control:key` event from payload to reply. `on_control_key` reads the payload
 * and turns away requests from a channel that is not primary. Otherwise `execute_control_key`
 * sends punctuation kinds to `run_punctuation`, which types the mark as text, and flow kinds to
 * `run_flow_key`, which takes the inject lock, checks delivery, brings the target to the
 * foreground and sends key chords. Only a flow key returns a `ControlOutcome`, and only an outcome
 * leads `mint_control_row` to build, log and emit a timeline row. Every request that names a
 * string kind gets a `control:key-result` reply through `ack_control_key`.
 */
#include "socket/control_keys.hpp"

#include <fmt/format.h>

#include <atomic>

#include "focus/gui_focus.hpp"
#include "focus/self_focus.hpp"
#include "forensic/forensic_log.hpp"
#include "forensic/stderr_line.hpp"
#include "inject/inject_text.hpp"
#include "inject/integrity.hpp"
#include "inject/outcome.hpp"
#include "platform/desktop.hpp"
#include "socket/inject_target.hpp"
#include "socket/sessions.hpp"
#include "socket/timeline_row.hpp"
#include "util/text.hpp"

namespace sorvane::socket {
namespace {

namespace vk = platform::vk;
using util::Json;

// Pairs a wire kind with the full-width mark typed for it; `punctuation_mark` finds an entry by
// scanning the table in order.
struct PunctuationKind {
  std::string_view kind;
  std::string_view mark;
};
constexpr PunctuationKind kPunctuation[] = {
    {"punct_comma", "，"},  {"punct_colon", "："},       {"punct_question", "？"},
    {"punct_period", "。"}, {"punct_exclamation", "！"}, {"punct_enumeration", "、"},
};

// A process-wide sequence number for row ids. Two rows minted in the same millisecond still get
// distinct ids, for example `ctl:5000-3` and `ctl:5000-4`.
std::atomic<std::uint64_t> g_control_rows{0};

// The target the session's lock state and the live foreground name, through the smoke guard.
std::optional<InjectTarget> control_target(const SmokeAllowlist& allowlist,
                                           FocusLockCell& focus_lock) {
  // Both callers treat an empty result from the guard as `no_target`.
  return smoke_allowlist_guard(resolve_inject_target(focus_lock, false), allowlist, "control:key");
}

// The target is passed as an optional, so the injection call still runs when no target was found.
// The result never sets an outcome, so a punctuation key never produces a control row.
ControlKeyResult run_punctuation(std::string_view kind, std::string_view mark,
                                 const SmokeAllowlist& allowlist, FocusLockCell& focus_lock) {
  const std::optional<InjectTarget> target = control_target(allowlist, focus_lock);
  const inject::InjectOutcome out = inject::inject_text_with_focus_probe(
      mark, target, inject::set_foreground_window, [] { return focus::classify_gui_focus(); },
      [] { return focus::probe_self_focus(); });
  forensic::forensic_tagged(
      "control", fmt::format("punctuation {} ok={} mode={} err={}", kind, out.ok,
                             inject::inject_mode_word(out.mode), util::some_or_none(out.error)));
  ControlKeyResult r;
  // The order of the checks matters. A missing target wins first, then an elevated-target error is
  // reported as failed with its code before `out.ok` is read, and an uncertain submission is
  // refused as "uncertain" rather than failed.
  if (!target) {
    r.answer = ControlKeyAnswer::refused("no_target");
  } else if (out.error == inject::codes::target_elevated) {
    r.answer = ControlKeyAnswer::failed(std::string(inject::codes::target_elevated));
  } else if (out.ok) {
    r.answer = ControlKeyAnswer::ok();
  } else if (out.error == inject::codes::submission_uncertain) {
    r.answer = ControlKeyAnswer::refused("uncertain");
  } else {
    r.answer = ControlKeyAnswer::refused("failed");
  }
  return r;
}

ControlKeyResult run_flow_key(std::string_view kind, const std::vector<Chord>& chords,
                              const SmokeAllowlist& allowlist, FocusLockCell& focus_lock) {
  // The target is resolved once the lock is ours, so a key never aims at the window of an
  // injection that was still running.
  auto lock = inject::take_inject_lock();
  const std::optional<InjectTarget> target = control_target(allowlist, focus_lock);
  ControlKeyResult r;
  std::string detail;
  // With no target the window is 0, which the log writes as `hwnd=0`.
  const std::uint64_t window = target ? target->hwnd : 0;
  if (!target) {
    r = {ControlKeyAnswer::refused("no_target"), ControlOutcome::no_target};
  } else if (auto uipi = inject::check_uipi_delivery(*platform::current_desktop().windows, window);
             uipi.is_err()) {
    const std::string code(uipi.error().error.value_or(inject::codes::target_elevated));
    detail = code;
    r = {ControlKeyAnswer::failed(code), ControlOutcome::os_refused};
  } else if (window == 0 || !inject::set_foreground_window(window)) {
    r = {ControlKeyAnswer::refused("failed"), ControlOutcome::foreground_refused};
  } else if (auto sent = send_chord(chords); sent.is_err()) {
    detail = sent.error().display();
    r = {ControlKeyAnswer::refused("failed"), ControlOutcome::send_failed};
  } else {
    r = {ControlKeyAnswer::ok(), ControlOutcome::sent};
  }
  // Every branch above sets `r.outcome`, so dereferencing it here is sound.
  forensic::forensic_tagged(
      "control", describe_chord_outcome(*r.outcome, detail, kind, window, chords.size()));
  return r;
}

}  // namespace

// "clear" is two chords: Ctrl+A to select everything, then Delete. Punctuation kinds return none,
// and `on_control_key` relies on this to mint rows only for flow keys on a channel that is not
// primary.
std::optional<std::vector<Chord>> control_key_chords(std::string_view kind) {
  if (kind == "tab") return std::vector<Chord>{{{}, vk::tab}};
  if (kind == "undo") return std::vector<Chord>{{{vk::control}, vk::key_z}};
  if (kind == "enter") return std::vector<Chord>{{{}, vk::enter}};
  if (kind == "clear") return std::vector<Chord>{{{vk::control}, vk::key_a}, {{}, vk::del}};
  if (kind == "space") return std::vector<Chord>{{{}, vk::space}};
  if (kind == "backspace") return std::vector<Chord>{{{}, vk::back}};
  return std::nullopt;
}

std::optional<std::string_view> punctuation_mark(std::string_view kind) {
  for (const auto& p : kPunctuation) {
    if (p.kind == kind) return p.mark;
  }
  return std::nullopt;
}

std::string_view control_outcome_name(ControlOutcome outcome) {
  switch (outcome) {
    case ControlOutcome::sent:
      return "sent";
    case ControlOutcome::no_target:
      return "no_target";
    case ControlOutcome::foreground_refused:
      return "foreground_refused";
    case ControlOutcome::os_refused:
      return "os_refused";
    case ControlOutcome::send_failed:
      return "send_failed";
    case ControlOutcome::not_primary:
      return "not_primary";
  }
  // Reached only for a value outside the listed enumerators.
  return "sent";
}

std::string_view control_outcome_status(ControlOutcome outcome) {
  return outcome == ControlOutcome::sent ? "injected" : "failed";
}

std::string KeyChordError::display() const {
  // An absent code and a code of 0 both fall back to the plain rejection text; any other code is
  // shown as a number.
  if (!code || *code == 0) return "SendInput rejected the flow-key chord (returned 0)";
  return fmt::format("X11 error: {}", *code);
}

// Steps for each chord are: modifiers down in order, key down, key up, modifiers up in reverse.
// For example, undo gives Ctrl down, Z down, Z up, Ctrl up (4 steps), and clear gives 4 + 2 = 6
// steps. All chords go out as one batch.
util::Status<KeyChordError> send_chord(std::span<const Chord> chords) {
  if (chords.empty()) return util::ok();
  std::vector<inject::KeyStep> steps;
  for (const Chord& c : chords) {
    for (std::uint16_t m : c.modifiers) steps.push_back({m, false});
    steps.push_back({c.key, false});
    steps.push_back({c.key, true});
    for (auto m = c.modifiers.rbegin(); m != c.modifiers.rend(); ++m) steps.push_back({*m, true});
  }
  const std::vector<platform::KeyEvent> events = inject::key_step_events(steps);
  auto keyboard = platform::current_desktop().keyboard;
  const platform::KeyBatchResult sent = keyboard->send(events);
  // Success only when the keyboard accepted every event of the batch.
  if (sent.accepted >= events.size()) return util::ok();
  // A cut-short batch must not leave a modifier held down in the user's session.
  inject::release_keys_left_down(*keyboard, "flow-key chord", steps, events.size(), sent.accepted);
  KeyChordError e;
  // A zero code is left unset so that `display` uses the rejection text.
  if (sent.error && sent.error->code != 0) e.code = sent.error->code;
  return util::Err{e};
}

// The punctuation table is consulted before the chord table. A kind found in neither is logged to
// stderr and to the forensic log, then refused as "unsupported_here" with no outcome, so no row is
// minted.
ControlKeyResult execute_control_key(std::string_view kind, const SmokeAllowlist& allowlist,
                                     FocusLockCell& focus_lock) {
  if (auto mark = punctuation_mark(kind))
    return run_punctuation(kind, *mark, allowlist, focus_lock);
  if (auto chords = control_key_chords(kind))
    return run_flow_key(kind, *chords, allowlist, focus_lock);
  const std::string quoted = util::quoted(kind);
  forensic::stderr_line(
      fmt::format("control:key rejected: kind={} -> {}", quoted, "CONTROL_UNKNOWN_KIND"));
  forensic::forensic_tagged("control",
                            fmt::format("rejected kind={} -> {}", quoted, "CONTROL_UNKNOWN_KIND"));
  return {ControlKeyAnswer::refused("unsupported_here"), std::nullopt};
}

// Builds the forensic line for one flow-key outcome. `detail` appears only in the `send_failed`
// and `os_refused` texts.
std::string describe_chord_outcome(ControlOutcome outcome, std::string_view detail,
                                   std::string_view kind, std::uint64_t window,
                                   std::size_t chord_count) {
  const std::string where = fmt::format("hwnd={}", window);
  switch (outcome) {
    case ControlOutcome::sent:
      return fmt::format("chord {} sent ({} chords={})", kind, where, chord_count);
    case ControlOutcome::send_failed:
      return fmt::format("chord {} NOT sent — the OS refused the sequence ({} chords={}): {}", kind,
                         where, chord_count, detail);
    case ControlOutcome::os_refused:
      return fmt::format(
          "chord {} NOT sent — the OS would discard synthetic keystrokes right now ({}); "
          "foreground NOT taken ({} chords={})",
          kind, detail, where, chord_count);
    case ControlOutcome::foreground_refused:
      return fmt::format(
          "chord {} NOT sent — foreground activation ({}) refused, so the keys would have landed "
          "in another window",
          kind, where);
    case ControlOutcome::no_target:
    case ControlOutcome::not_primary:
      break;
  }
  // Both `no_target` and `not_primary` end here and share the no-target text.
  return fmt::format(
      "chord {} NOT sent — no inject target resolved (no live foreground, or the smoke allowlist "
      "declined it)",
      kind);
}

// The row id joins the clock's milliseconds with the process-wide counter. `created_at` and
// `updated_at` get the same timestamp.
void mint_control_row(const EmitHook& emit, Channel channel, std::string_view kind,
                      ControlOutcome outcome, const std::optional<std::string>& device_label,
                      const Clock& clock) {
  const std::uint64_t n = g_control_rows.fetch_add(1);
  // A negative clock reading is clamped to 0, so the id and timestamp never carry a negative
  // millisecond count.
  const std::int64_t now_ms = std::max<std::int64_t>(0, clock.unix_millis());
  const std::string id = fmt::format("ctl:{}-{}", now_ms, n);
  const std::string at = forensic::format_utc_millis(now_ms);
  Json row = {
      {"id", id},
      {"mode", "realtime"},
      {"status", std::string(control_outcome_status(outcome))},
      {"edited", false},
      {"source_text", nullptr},
      {"output_text", ""},
      {"created_at", at},
      {"updated_at", at},
      {"entry_type", "control"},
      {"control_kind", std::string(kind)},
      {"control_outcome", std::string(control_outcome_name(outcome))},
  };
  // The field is set only when present; `on_control_key` already maps an empty label to absent.
  if (device_label) row["device_label"] = *device_label;
  // The gaps field logs an empty list when the label exists, and otherwise notes that the row
  // cannot name its phone.
  forensic::forensic_tagged(
      "timeline",
      fmt::format("control row minted id={} channel={} kind={} outcome={} status={} gaps={}", id,
                  channel_name(channel), kind, control_outcome_name(outcome),
                  control_outcome_status(outcome),
                  device_label ? "[]" : "[device_label→none(row cannot name its phone)]"));
  // Without an emit hook, the row is only logged.
  if (!emit) return;
  // The row is emitted only when `channel_tagged_payload` returns a payload for this channel.
  if (auto tagged = channel_tagged_payload(Json{{"item", std::move(row)}}, channel)) {
    emit("sorvane://history-updated", *tagged);
  }
}

// `ok` is true only for `Kind::ok`. A refusal carries its reason. A failure carries the fixed
// reason "failed" together with `error_code`.
Json control_key_result_payload(std::string_view kind, const std::optional<std::string>& request_id,
                                const ControlKeyAnswer& answer) {
  Json body = {{"kind", std::string(kind)}, {"ok", answer.kind == ControlKeyAnswer::Kind::ok}};
  switch (answer.kind) {
    case ControlKeyAnswer::Kind::ok:
      break;
    case ControlKeyAnswer::Kind::refused:
      body["reason"] = answer.reason;
      break;
    case ControlKeyAnswer::Kind::failed:
      body["reason"] = "failed";
      body["error_code"] = answer.error_code;
      break;
  }
  // The request id is echoed only when the phone sent a non-empty one.
  if (request_id) body["request_id"] = *request_id;
  return body;
}

void ack_control_key(const EmitHook& client_emit, std::string_view kind,
                     const std::optional<std::string>& request_id, const ControlKeyAnswer& answer) {
  if (!client_emit) return;
  client_emit("control:key-result", control_key_result_payload(kind, request_id, answer));
}

void on_control_key(std::span<const Json> args, const ControlKeyContext& context) {
  // A payload that is not an object, or that has no string `kind`, is dropped without any reply,
  // since there is no kind to report.
  if (args.empty() || !args[0].is_object()) return;
  const Json& payload = args[0];
  const auto kind_it = payload.find("kind");
  if (kind_it == payload.end() || !kind_it->is_string()) return;
  const std::string kind = kind_it->get<std::string>();
  // A key that is missing, not a string, or an empty string all count as absent.
  auto non_empty = [&](const char* key) -> std::optional<std::string> {
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  const std::optional<std::string> device_label = non_empty("device_label");
  const std::optional<std::string> request_id = non_empty("request_id");
  // The session's clock is used when set, otherwise the system clock.
  const Clock& clock = context.clock ? *context.clock : *system_clock();
  const Channel channel = context.handler.channel;

  // A request on a channel that is not primary is never executed. A flow key still gets a
  // `not_primary` row, and every kind is answered as refused with "failed".
  if (!is_primary_channel(context.handler)) {
    forensic::forensic_tagged("admission", "control:key ignored — channel not primary");
    if (control_key_chords(kind)) {
      mint_control_row(context.emit, channel, kind, ControlOutcome::not_primary, device_label,
                       clock);
    }
    ack_control_key(context.client_emit, kind, request_id, ControlKeyAnswer::refused("failed"));
    return;
  }

  // An allowlist built with its default constructor, used when the session has none.
  static const SmokeAllowlist kNoAllowlist;
  const SmokeAllowlist& allowlist =
      context.smoke_allowlist ? *context.smoke_allowlist : kNoAllowlist;
  ControlKeyResult result;
  if (context.focus_lock) {
    result = execute_control_key(kind, allowlist, *context.focus_lock);
  } else {
    // Without a session lock cell, a fresh lock state is built for this one call and then
    // discarded.
    FocusLockCell unlocked{FocusLockState{}};
    result = execute_control_key(kind, allowlist, unlocked);
  }
  // Only flow keys return an outcome, so only they mint a row here.
  if (result.outcome) {
    mint_control_row(context.emit, channel, kind, *result.outcome, device_label, clock);
  }
  ack_control_key(context.client_emit, kind, request_id, result.answer);
}

}  // namespace sorvane::socket
