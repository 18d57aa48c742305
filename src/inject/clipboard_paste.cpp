/*
 * Pastes text or a picture by offering it on the clipboard and sending a paste chord to the
 * focused window. clipboard_offer_and_paste announces the formats through a platform offer whose
 * ClipboardOfferTable renders them on request. It waits kPasteSettle, sends Ctrl+V or
 * Ctrl+Shift+V, and pumps the offer until a landing is read back, the chord fails or the hold runs
 * out; it then withdraws the offer and reports what it saw as a PasteLanding.
 * paste_text_via_clipboard and paste_image_via_clipboard run it under the process-wide clipboard
 * lock, between capturing and restoring the user's clipboard, and decide which error wins when
 * both steps fail. system_clipboard_ops binds these steps to a desktop.
 */
#include "inject/clipboard_paste.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "inject/typing.hpp"

namespace sorvane::inject {
namespace {

void log_inject(std::string_view message) {
  forensic::forensic_tagged("inject", message);
}

// E.g. {"a", "b"} gives ["a", "b"]; the names are not escaped.
std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  out += "]";
  return out;
}

// A paste error outranks a landing, and a landing outranks the served flag.
const char* hold_outcome_text(bool paste_failed, bool landing, bool served) {
  if (paste_failed) return "paste-error";
  if (landing) return "landing-confirmed";
  if (served) return "hold-expired (our format WAS fetched; the landing was never observed)";
  return "hold-expired (nobody ever fetched our format)";
}

bool is_submission_uncertain(const InjectError& e) {
  return e.kind == InjectError::Kind::SubmissionUncertain;
}

void log_restore_skipped(std::string_view route) {
  log_inject(
      fmt::format("{} paste: the clipboard changed hands during the hold — the user's "
                  "previous clipboard is NOT restored, so the newer content stays",
                  route));
}

}  // namespace

util::PoisonableMutex& clipboard_lock() {
  // Never destroyed; the text paste and the image paste share it.
  static util::PoisonableMutex* lock = new util::PoisonableMutex();
  return *lock;
}

ClipboardOfferTable::ClipboardOfferTable(std::vector<ClipboardEntry> entries,
                                         platform::ClipboardFormats formats)
    : entries_(std::move(entries)), formats_(formats) {}

std::optional<platform::RenderedData> ClipboardOfferTable::render(platform::ClipFormat requested) {
  std::lock_guard lock(mu_);
  // After clear() the table renders nothing, so a request that comes after the withdrawal gets no
  // data.
  if (!active_) return std::nullopt;
  // Recorded before the lookup, so even a format the table cannot supply shows up as the last one
  // requested.
  last_requested_ = requested;
  for (const ClipboardEntry& e : entries_) {
    if (e.format == requested) return platform::RenderedData{requested, e.bytes};
  }
  // The zero check keeps a request for format 0 from matching when the platform has no bitmap
  // format.
  if (requested != 0 && requested == formats_.bitmap) {
    // The derived picture form is made from the DIB; a DIB no longer than its header holds no
    // pixels and yields nothing.
    for (const ClipboardEntry& e : entries_) {
      if (e.format == formats_.dib && e.bytes.size() > 44) {
        // Answers with the DIB's format id and bytes, not with the requested bitmap id.
        return platform::RenderedData{formats_.dib, e.bytes};
      }
    }
  }
  return std::nullopt;
}

void ClipboardOfferTable::delivered(platform::ClipFormat /*requested*/) {
  std::lock_guard lock(mu_);
  // Deliveries after clear() are ignored, so served reflects only fetches made while the offer was
  // active.
  if (active_) served_ = true;
}

bool ClipboardOfferTable::served() {
  std::lock_guard lock(mu_);
  return served_;
}

std::optional<platform::ClipFormat> ClipboardOfferTable::last_requested_format() {
  std::lock_guard lock(mu_);
  return last_requested_;
}

void ClipboardOfferTable::clear() {
  std::lock_guard lock(mu_);
  active_ = false;
  entries_.clear();
}

bool withdraw_clipboard_offer(platform::ClipboardOffer& offer, ClipboardOfferTable& table,
                              std::span<const platform::ClipFormat> announced,
                              std::string_view stage, bool* changed_hands) {
  platform::Withdrawal w = offer.withdraw();
  table.clear();
  // Reset first, so that every path, including a clean withdrawal, leaves the flag set to a value.
  if (changed_hands != nullptr) *changed_hands = false;
  // Took means the offer was withdrawn as planned: nothing is logged and nothing was dropped.
  if (w.kind == platform::Withdrawal::Kind::Took) return false;
  std::string list = format_id_list(announced);
  if (w.kind == platform::Withdrawal::Kind::Failed) {
    // A failure that comes without details is logged as the call "withdraw" with code 0.
    platform::CallFailure f = w.failure.value_or(platform::CallFailure{"withdraw", 0});
    log_inject(
        fmt::format("clipboard {}: withdrawal FAILED at {} — {} hr=0x{:08X}, so the OS "
                    "drops the formats we had offered, unrendered",
                    list, stage, f.call, f.code));
  } else if (w.taken_by_other) {
    if (changed_hands != nullptr) *changed_hands = true;
    log_inject(
        fmt::format("clipboard {}: nothing of ours to withdraw at {} — another application "
                    "took the clipboard meanwhile, so its content is the user's newest and "
                    "the restore that follows is SKIPPED",
                    list, stage));
  } else {
    log_inject(fmt::format(
        "clipboard {}: nothing of ours to withdraw at {} — the clipboard is not ours (someone "
        "else owns it, or nobody does: we either never took it, or lost it since), so the "
        "restore that follows will overwrite whatever is there now",
        list, stage));
  }
  // Only this case returns true; the caller stores it as PasteLanding::dropped_unrendered.
  if (w.render_all_requested) {
    log_inject(
        fmt::format("clipboard {}: DROPPED unrendered at {} — WM_RENDERALLFORMATS arrived "
                    "AND the withdrawal did not take, so the OS discarded formats we had "
                    "announced we could provide",
                    list, stage));
    return true;
  }
  return false;
}

PasteResult clipboard_offer_and_paste(const platform::Desktop& desktop,
                                      std::span<const ClipboardEntry> entries,
                                      std::chrono::nanoseconds hold,
                                      std::optional<std::string> read_back_text, PasteChord chord) {
  // Nothing to offer: success with a default landing, and the clipboard is not touched.
  if (entries.empty()) return util::Ok{PasteLanding{}};
  platform::Clipboard& clipboard = *desktop.clipboard;
  platform::Clock& clock = *desktop.clock;
  platform::ClipboardFormats formats = clipboard.formats();

  std::vector<platform::ClipFormat> announced;
  for (const ClipboardEntry& e : entries) announced.push_back(e.format);
  auto has = [&](platform::ClipFormat f) {
    return std::find(announced.begin(), announced.end(), f) != announced.end();
  };
  // A DIB is also announced as a bitmap, which render derives from the DIB; skipped when the
  // platform has no bitmap id or the caller already supplied one.
  if (formats.bitmap != 0 && has(formats.dib) && !has(formats.bitmap)) {
    announced.push_back(formats.bitmap);
  }

  // Shared with the offer, which asks it to render; this function also reads its flags and clears
  // it.
  auto table = std::make_shared<ClipboardOfferTable>(
      std::vector<ClipboardEntry>(entries.begin(), entries.end()), formats);
  auto created = clipboard.create_offer(table);
  if (!created) return util::Err{inject_error_from(created.error())};
  std::unique_ptr<platform::ClipboardOffer> offer = std::move(created).value();

  platform::Announcement a = offer->announce(announced);
  if (a.failed) {
    // Withdrawn before returning, so no half-announced offer is left behind.
    withdraw_clipboard_offer(*offer, *table, announced, "announcement-failed");
    log_inject(fmt::format("image paste: {} failed hr=0x{:08X} (announced formats {})",
                           a.failed->call, a.failed->code, format_id_list(announced)));
    return util::Err{InjectError::call_failed(a.failed->call, a.failed->code)};
  }
  if (!a.marks_not_set.empty()) {
    log_inject(
        fmt::format("clipboard transient marks not set: {}", quoted_name_list(a.marks_not_set)));
  }
  // Only logged: the paste still goes ahead.
  std::vector<platform::ClipFormat> missing = clipboard.missing(announced);
  if (!missing.empty()) {
    log_inject(
        fmt::format("image paste: announced {} but the clipboard does not offer {} — the "
                    "paste will almost certainly go unconsumed",
                    format_id_list(announced), format_id_list(missing)));
  }

  auto t0 = clock.now();
  ReadBackWatch watch = read_back_text
                            ? spawn_readback_watcher(desktop.accessibility, *read_back_text)
                            : new_watch_flags();
  // The watcher's start-up counts toward the settle time: if it took a third of kPasteSettle, only
  // the remaining two thirds are slept, and nothing when it took longer.
  auto settled = clock.now() - t0;
  if (settled < kPasteSettle) clock.sleep_for(kPasteSettle - settled);

  std::span<const KeyStep> steps = chord == PasteChord::CtrlShiftV
                                       ? std::span<const KeyStep>(kCtrlShiftVSteps)
                                       : std::span<const KeyStep>(kCtrlVSteps);
  std::vector<platform::KeyEvent> events = key_step_events(steps);
  const char* chord_name = chord == PasteChord::CtrlShiftV ? "Ctrl+Shift+V" : "Ctrl+V";
  platform::KeyBatchResult sent = desktop.keyboard->send(events);
  std::optional<InjectError> paste_error;
  // Fewer accepted events than sent means the chord did not go through whole.
  if (sent.accepted < events.size()) {
    paste_error = inject_error_from_batch(sent);
    if (sent.accepted > 0) {
      // Part of the chord reached the target, so it may have pasted: typing the text as well
      // could put it in twice.
      paste_error = InjectError::submission_uncertain(fmt::format(
          "the {} chord was accepted only in part ({}/{} key events; {}), so the target may or "
          "may not have pasted",
          chord_name, sent.accepted, events.size(), paste_error->display()));
    }
    // Releases whatever the accepted part pressed, so no key stays held down.
    release_keys_left_down(*desktop.keyboard, chord_name, steps, events.size(), sent.accepted);
  }

  auto t1 = clock.now();
  auto deadline = t1 + hold;
  bool served = false;
  bool landing = false;
  for (;;) {
    // Pumped at least once even when the chord already failed, so requests already waiting are
    // answered.
    offer->pump();
    served = table->served();
    landing = watch.landing();
    // A failed chord or a confirmed landing ends the hold early; otherwise it lasts until the
    // deadline, checked every kHoldPoll.
    if (paste_error || landing) break;
    if (clock.now() >= deadline) break;
    clock.sleep_for(kHoldPoll);
  }
  const char* outcome = hold_outcome_text(paste_error.has_value(), landing, served);
  auto held = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t1);
  // Clamped at zero before narrowing to 32 bits.
  auto held_ms = static_cast<std::uint32_t>(std::max<std::int64_t>(0, held.count()));
  ReadBackVerdict verdict = watch.verdict();
  log_inject(fmt::format("clipboard hold ended after {}ms: {}", held_ms, outcome));

  PasteLanding out;
  out.requested_format = table->last_requested_format();
  out.served = table->served();
  out.held_ms = held_ms;
  out.read_back = verdict;
  // Withdrawn only after the hold, so the target had the whole hold to fetch the data; the call
  // also reports whether another application took the clipboard.
  out.dropped_unrendered = withdraw_clipboard_offer(
      *offer, *table, announced, "receipt-window-closed", &out.clipboard_changed_hands);
  watch.stop();
  // The chord error is returned only after the withdrawal and the watcher's stop, so a failed
  // paste leaves neither behind.
  if (paste_error) return util::Err{std::move(*paste_error)};
  // Only on platforms where an unfetched offer pastes nothing does an unserved offer count as
  // failure; elsewhere it is still a success.
  if (!out.served && clipboard.unfetched_offer_pastes_nothing()) {
    // Here a paste has to fetch the data from the offer: nobody fetched it, so nothing was
    // pasted, and the caller falls back (text) or reports the picture as not delivered.
    return util::Err{InjectError::native_failure(
        fmt::format("nobody fetched the clipboard offer during the {}ms hold, so nothing was "
                    "pasted",
                    held_ms))};
  }
  return util::Ok{out};
}

PasteResult offer_text_on_clipboard(const platform::Desktop& desktop, std::string_view text,
                                    std::chrono::nanoseconds hold, PasteChord chord) {
  ClipboardEntry entry = desktop.clipboard->text_entry(text);
  // The text doubles as the read-back target, so the watcher can confirm the focused element ends
  // with it.
  return clipboard_offer_and_paste(desktop, std::span<const ClipboardEntry>(&entry, 1), hold,
                                   std::string(text), chord);
}

ClipboardOps system_clipboard_ops(const platform::Desktop& desktop) {
  ClipboardOps ops;
  // Each lambda captures its own copy of desktop.
  ops.capture = [desktop] { return capture_clipboard_snapshot(*desktop.clipboard); };
  ops.restore = [desktop](const ClipboardSnapshot& snap) {
    return restore_clipboard_snapshot(*desktop.clipboard, snap.entries);
  };
  ops.offer_text = [desktop](std::string_view text, PasteChord chord) {
    return offer_text_on_clipboard(desktop, text, kClipboardHold, chord);
  };
  ops.offer_picture = [desktop](std::span<const ClipboardEntry> entries) {
    // Pictures have no read-back text and always use Ctrl+V.
    return clipboard_offer_and_paste(desktop, entries, kClipboardHold, std::nullopt,
                                     PasteChord::CtrlV);
  };
  return ops;
}

ClipboardOps system_clipboard_ops() {
  return system_clipboard_ops(platform::current_desktop());
}

PasteResult paste_text_via_clipboard(const ClipboardOps& ops, std::string_view text,
                                     PasteChord chord) {
  auto guard = clipboard_lock().lock();
  guard.take_over();
  auto snap = ops.capture();
  // A failed capture aborts before anything is offered, so the clipboard stays as it was.
  if (!snap) return util::Err{std::move(snap).error()};
  PasteResult offered = ops.offer_text(text, chord);
  // Another application took the clipboard during the hold; restoring would overwrite its newer
  // content, so the restore is skipped.
  if (offered && offered.value().clipboard_changed_hands) {
    log_restore_skipped("text");
    return offered;
  }
  util::Status<InjectError> restored = ops.restore(snap.value());
  // A successful restore leaves the paste's own result, success or error, as the answer.
  if (restored) return offered;
  const InjectError& restore_error = restored.error();
  // A paste that succeeded stays a success; the unrestored clipboard is only logged.
  if (offered) {
    log_inject(
        fmt::format("text paste operation SUCCEEDED (landing={}) but the user's previous "
                    "clipboard could not be restored: {}",
                    read_back_verdict_name(offered.value().read_back), restore_error.display()));
    return offered;
  }
  // An uncertain submission is kept over the restore error, so the caller does not retry a paste
  // that may have landed.
  if (is_submission_uncertain(offered.error())) {
    log_inject(fmt::format("submission remains uncertain; clipboard restore also failed: {}",
                           restore_error.display()));
    return offered;
  }
  // Otherwise the restore error replaces the paste error.
  return util::Err{restore_error};
}

PasteResult paste_image_via_clipboard(const ClipboardOps& ops,
                                      std::span<const ClipboardEntry> entries) {
  auto guard = clipboard_lock().lock();
  guard.take_over();
  auto snap = ops.capture();
  if (!snap) return util::Err{std::move(snap).error()};
  PasteResult offered = ops.offer_picture(entries);
  if (offered && offered.value().clipboard_changed_hands) {
    log_restore_skipped("image");
    return offered;
  }
  util::Status<InjectError> restored = ops.restore(snap.value());
  if (restored) return offered;
  const InjectError& restore_error = restored.error();
  if (offered) {
    // Unlike text, a picture that nobody fetched reports the restore error, since nothing shows it
    // was pasted.
    if (!offered.value().served) return util::Err{restore_error};
    log_inject(
        fmt::format("image WAS pasted (target consumed it) but the user's previous "
                    "clipboard could not be restored: {}",
                    restore_error.display()));
    return offered;
  }
  if (is_submission_uncertain(offered.error())) {
    log_inject(fmt::format("image submission remains uncertain; clipboard restore also failed: {}",
                           restore_error.display()));
    return offered;
  }
  return util::Err{restore_error};
}

std::string delivery_evidence_text(bool served, ReadBackVerdict read_back, std::uint32_t held_ms) {
  // The receipt names kNominalHoldMs, while held= gives the measured time; e.g. served false,
  // Confirmed and 120 give "render-receipt=none(… in the <kNominalHoldMs>ms it was held)
  // read-back=confirmed(…) held=120ms".
  std::string receipt =
      served ? std::string(
                   "render-receipt=served(somebody fetched our format — NOT evidence the "
                   "target inserted it)")
             : fmt::format("render-receipt=none(nobody fetched our format in the {}ms it was held)",
                           kNominalHoldMs);
  // Any verdict other than Confirmed or NotObserved reads as unavailable.
  const char* rb = "read-back=unavailable(no readable value on this target)";
  if (read_back == ReadBackVerdict::Confirmed) {
    rb = "read-back=confirmed(focused element now ends with it)";
  } else if (read_back == ReadBackVerdict::NotObserved) {
    rb = "read-back=not-observed(element readable, no match)";
  }
  return fmt::format("{} {} held={}ms", receipt, rb, held_ms);
}

InjectOutcome uncertain_outcome(std::string detail) {
  log_inject(fmt::format("input submission UNCERTAIN; no automatic retry: {}", detail));
  InjectOutcome out;
  out.detail = std::move(detail);
  // Reported as clipboard mode with the submission_uncertain code, and logged so that the missing
  // retry shows in the log.
  out.error = codes::submission_uncertain;
  out.ok = false;
  out.mode = InjectMode::Clipboard;
  return out;
}

}  // namespace sorvane::inject
