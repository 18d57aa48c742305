/*
 * Runs one inject request through the duplicate table and, only when the table judges the request
 * new, through the attempt that touches the screen. run_inject first claims the request id with
 * claim_request. Depending on the outcome, it answers nothing, replays a cached body, answers from
 * the on-disk ledger, reports an earlier uncertain submission, or calls attempt and then releases
 * the claim. attempt resolves the target window, writes the id ahead into the table, injects text
 * or a picture, and records the result in the same table. The inject functions, clock and claim
 * deadline all come from InjectOps.
 */
#include "socket/run_inject.hpp"

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "forensic/stderr_line.hpp"
#include "inject/inject_image.hpp"
#include "socket/dedup_table.hpp"
#include "socket/inject_target.hpp"
#include "socket/typed_ledger.hpp"
#include "util/text.hpp"

namespace sorvane::socket {
namespace {

using inject::InjectMode;
using inject::InjectOutcome;

// Error codes placed in the answer body: the first for a deferred request, the second when the
// table remembers an earlier submission of this id as uncertain.
constexpr std::string_view kDeferredCode = "INJECT_DEFERRED_NOT_AUTOINJECTED";
constexpr std::string_view kUncertainCode = "INJECT_SUBMISSION_UNCERTAIN";

void log_inject(std::string_view message) {
  forensic::forensic_tagged("inject", message);
}

// A reading before the epoch is clamped to 0 so it fits the unsigned table times.
std::uint64_t unix_ms(const Clock& clock) {
  std::int64_t ms = clock.unix_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Truncates toward zero, so 1.9 ms is reported as 1.
long long whole_ms(std::chrono::nanoseconds d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Title and app are filled only when a target was resolved; the evidence is passed through as
// given.
FocusReport focus_of(const std::optional<InjectTarget>& target,
                     std::optional<std::string> evidence = std::nullopt) {
  FocusReport focus;
  if (target) {
    focus.title = target->title;
    focus.app = target->app;
  }
  focus.evidence = std::move(evidence);
  return focus;
}

// Steps 4 to 8 of an attempt that the table judged new: everything that may touch the screen.
std::optional<Json> attempt(const InjectRequest& request, const RequestContext& context,
                            bool allow_click_to_front, const InjectOps& ops, const Clock& clock,
                            std::uint64_t now_ms) {
  const std::string id = util::some_or_none(request.request_id);

  // A deferred request returns before the table is locked, so it writes nothing ahead and records
  // no outcome. The target is resolved only for the log and the focus report. The answer is
  // ok=false with mode "cached" and an empty injected_at.
  if (request.deferred) {
    auto target = smoke_allowlist_guard(
        resolve_inject_target(*context.focus_lock, allow_click_to_front),
        context.smoke_allowlist ? *context.smoke_allowlist : SmokeAllowlist{}, "inject(deferred)");
    std::optional<std::string> label;
    if (target) label = target_label(*target);
    log_inject(fmt::format(
        "DEFERRED — not auto-injected (owner 2026-08-02): source={} request_id={} chars={} "
        "inject_origin={} → ok=false mode=cached err={}; window observed (read-only) = {}, no "
        "focus taken, no key sent. The row is minted and the user re-injects it from this PC's "
        "timeline.",
        request.source, id, util::count_scalars(request.text), "deferred", kDeferredCode,
        util::some_or_none(label)));
    return inject_result_payload(false, "cached", std::string(kDeferredCode), std::nullopt, "",
                                 request, focus_of(target));
  }

  {
    // A remembered elevated refusal for this id is replayed before the foreground is read;
    // found->second is its age in milliseconds.
    auto table = context.dedup_table->lock();
    if (auto found = find_elevated_refusal(*table, request.request_id, now_ms)) {
      log_inject(fmt::format(
          "ELEVATED refusal remembered request_id={} age_ms={} — refusal replayed; foreground "
          "not read, no focus taken, clipboard untouched, no key sent",
          id, found->second));
      return std::move(found->first);
    }
  }

  auto target = smoke_allowlist_guard(
      resolve_inject_target(*context.focus_lock, allow_click_to_front),
      context.smoke_allowlist ? *context.smoke_allowlist : SmokeAllowlist{}, "inject");
  // The bracket covers only the inject call: it is built after the target is resolved and is
  // finished before the answer body is built.
  InjectLockBracket bracket(*context.focus_lock, context.speaking_deadline.get(), clock);

  // Write-ahead: the id is on disk as of unknown outcome before anything is typed, so a process
  // killed while typing answers a re-send after its restart as uncertain instead of typing it a
  // second time. The result recorded below replaces the entry.
  if (request.request_id) {
    auto table = context.dedup_table->lock();
    begin_submission(*table, *request.request_id, unix_ms(clock));
  }

  const bool picture = request.source == "image";
  std::string typed;
  InjectOutcome outcome;
  if (picture) {
    // Missing picture fields are only logged. value_or then hands two empty strings to
    // inject_image, and whatever it reports becomes the answer.
    if (!request.image_b64 || !request.image_mime) {
      log_inject("source='image' without image_b64+image_mime — rejecting");
    }
    auto pair = image_payload(request).value_or(std::make_pair(std::string(), std::string()));
    outcome =
        ops.inject_image(pair.first, pair.second, target, ops.set_foreground, ops.focus_probe);
  } else {
    // Text goes through with_trailing_space before injecting; `typed` is kept for the
    // payload_chars count in the log.
    typed = with_trailing_space(request.text);
    outcome = ops.inject_text(typed, target, ops.set_foreground);
  }
  bracket.finish();

  // injected_at is the raw millisecond reading as text, not clamped the way unix_ms clamps.
  const std::string injected_at = std::to_string(clock.unix_millis());
  const std::string mode = inject::inject_mode_word(outcome.mode);
  std::optional<std::string> error;
  if (outcome.error) error = std::string(*outcome.error);
  std::optional<ResultTarget> result_target;
  // The answer names a target only when injecting succeeded and a target was resolved; the focus
  // report carries the target either way.
  if (outcome.ok && target) result_target = ResultTarget{target->title, target->app};
  std::optional<std::string> evidence;
  if (outcome.focus_evidence) evidence = inject::focus_evidence_word(*outcome.focus_evidence);
  Json body = inject_result_payload(outcome.ok, mode, error, result_target, injected_at, request,
                                    focus_of(target, std::move(evidence)));

  std::optional<std::string> label;
  if (target) label = target_label(*target);
  // For a picture, both character counts come from request.text, because nothing was typed.
  log_inject(fmt::format(
      "resolve ok={} mode={} err={} target={} source={} request_id={} wire_chars={} "
      "payload_chars={} detail={}",
      outcome.ok, mode, util::some_or_none(error), util::some_or_none(label), request.source, id,
      util::count_scalars(request.text),
      util::count_scalars(picture ? std::string_view(request.text) : std::string_view(typed)),
      util::quoted(outcome.detail.value_or("-"))));

  {
    auto table = context.dedup_table->lock();
    // end_submission tells whether a write-ahead entry existed for the id; without an id this is
    // false and nothing is saved.
    const bool wrote_ahead =
        request.request_id && end_submission(*table, *request.request_id);
    // Mode Cached marks a refusal. Only a refusal with the elevated-target code is remembered for
    // later replay. Every other mode is recorded with now_ms, which is the time read when
    // run_inject began, not the time after injecting.
    if (outcome.mode == InjectMode::Cached) {
      if (outcome.error == inject::codes::target_elevated) {
        remember_elevated_refusal(*table, request.request_id, body, unix_ms(clock));
      }
      // Refusals typed nothing and may run again when re-sent: the write-ahead entry goes.
      if (wrote_ahead) save_typed_ledger(*table);
    } else {
      record_inject_outcome(*table, request.source, request.request_id, request.text, body,
                            now_ms);
    }
  }
  return body;
}

}  // namespace

// Leaves clock and claim_deadline at their defaults; run_inject then falls back to system_clock().
InjectOps program_inject_ops() {
  InjectOps ops;
  ops.inject_text = inject::inject_text;
  ops.inject_image = [](std::string_view image_b64, std::string_view image_mime,
                        const std::optional<focus::WindowInfo>& target,
                        const InjectOps::SetForegroundFn& set_foreground,
                        const InjectOps::FocusProbeFn& focus_probe) {
    return inject::inject_image(image_b64, image_mime, target, set_foreground, focus_probe);
  };
  ops.set_foreground = inject::set_foreground_window;
  ops.focus_probe = [] { return focus::classify_gui_focus(); };
  return ops;
}

std::optional<Json> run_inject(const InjectRequest& request, const RequestContext& context,
                               bool allow_click_to_front, const InjectOps& ops) {
  const Clock& clock = ops.clock ? *ops.clock : *system_clock();
  // now_ms is read once and used for the claim and, inside attempt, for the refusal lookup and the
  // recorded outcome.
  const std::uint64_t now_ms = unix_ms(clock);
  const std::string id = util::some_or_none(request.request_id);

  DedupClaimOutcome claimed = claim_request(context.dedup_table, request.source, request.request_id,
                                            request.text, now_ms, ops.claim_deadline);
  // The same id was still running when the claim deadline passed, so this frame answers nothing.
  if (auto* late = std::get_if<DedupClaimOutcome::DeadlineExceeded>(&claimed.value)) {
    log_inject(fmt::format(
        "dedup IN-FLIGHT request_id={} — the same id was still running after {} ms; this frame "
        "ran nothing and gets no result and no row (the first frame answers on its own)",
        id, whole_ms(late->elapsed)));
    return std::nullopt;
  }

  std::optional<DedupClaim> claim;
  DedupVerdict verdict{DedupVerdict::New{}};
  std::optional<Waited> waited;
  // A claim leaves the verdict as New. A Judged outcome instead carries the table's verdict, which
  // the branches below answer from without touching the screen.
  if (auto* c = std::get_if<DedupClaimOutcome::Claimed>(&claimed.value)) {
    claim.emplace(std::move(c->claim));
    waited = c->waited;
  } else {
    auto& judged = std::get<DedupClaimOutcome::Judged>(claimed.value);
    verdict = std::move(judged.verdict);
    waited = judged.waited;
  }
  if (waited) {
    log_inject(fmt::format(
        "dedup IN-FLIGHT request_id={} — waited {} ms for the frame already running this id, then "
        "judged again: {}",
        id, whole_ms(*waited),
        claim ? "the first run recorded nothing (it typed nothing), running the pipeline"
              : "answering from the table, no pipeline"));
  }

  if (auto* replay = std::get_if<DedupVerdict::Replay>(&verdict.value)) {
    forensic::stderr_line(
        fmt::format("inject dedup HIT request_id={} — replaying cached result (no re-type)", id));
    log_inject(fmt::format("dedup HIT request_id={} — replay cached (no re-type)", id));
    return std::move(replay->value);
  }
  // The ledger holds the mode but not the target or the time, so the answer is ok=true with no
  // target and an empty injected_at.
  if (auto* disk = std::get_if<DedupVerdict::OnDisk>(&verdict.value)) {
    forensic::stderr_line(fmt::format(
        "inject dedup HIT (on-disk ledger) request_id={} mode={} — typed before this process "
        "started; not re-typing, replying without the original target/time (never observed by "
        "this process)",
        id, disk->mode));
    log_inject(fmt::format(
        "dedup HIT (disk ledger, RV-83) request_id={} mode={} — typed by a prior process life; "
        "reply omits target/injected_at on purpose",
        id, disk->mode));
    return inject_result_payload(true, disk->mode, std::nullopt, std::nullopt, "", request,
                                 FocusReport{});
  }
  // An earlier submission of this id that never recorded a result is not retried; the answer is a
  // failure carrying kUncertainCode.
  if (auto* uncertain = std::get_if<DedupVerdict::PriorUncertain>(&verdict.value)) {
    log_inject(
        "dedup remembered: prior submission uncertain; no automatic retry and no claimed "
        "target");
    return inject_result_payload(false, uncertain->mode, std::string(kUncertainCode), std::nullopt,
                                 "", request, FocusReport{});
  }
  // Like an in-flight timeout, a byte-window duplicate gets no answer at all.
  if (std::holds_alternative<DedupVerdict::ByteWindowDuplicate>(verdict.value)) {
    forensic::stderr_line("inject INJ-1 byte-window duplicate — discarded (no re-type, no result)");
    log_inject("INJ-1 byte-window duplicate — discarded (no re-type)");
    return std::nullopt;
  }

  // New. Should the attempt throw, `claim` ends while unwinding and records the id as uncertain.
  std::optional<Json> body = attempt(request, context, allow_click_to_front, ops, clock, now_ms);
  // The claim is held across the whole attempt and released only after attempt has recorded its
  // outcome in the table.
  if (claim) release_claim(std::move(*claim));
  return body;
}

}  // namespace sorvane::socket
