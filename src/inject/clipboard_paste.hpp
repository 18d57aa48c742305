// Pasting through the clipboard without leaving anything behind: the content is offered with
// delayed rendering (no data exists until a target asks for it), marked so that clipboard
// history and monitors leave it alone, the paste chord is pressed, the offer is held for 1.5 s
// while the target fetches it (ending early when a read-back confirms the landing), then it is
// withdrawn and the user's previous clipboard is put back. Two routes, text and picture, share
// the steps; both are written against `ClipboardOps`, so the capture, restore and offers can be
// replaced.
//
// The injecting thread only, inside the inject lock; the clipboard lock serialises the routes.
// Render requests are served from the offer table by the backend (on its clipboard thread or
// while the hold loop pumps); the read-back watcher runs on threads of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inject/clipboard_snapshot.hpp"
#include "inject/outcome.hpp"
#include "inject/readback.hpp"
#include "platform/desktop.hpp"
#include "util/poison_mutex.hpp"
#include "util/result.hpp"

namespace sorvane::inject {

// The key chord that asks the target to paste: terminals take Ctrl+Shift+V (Ctrl+V is a control
// character there).
enum class PasteChord { CtrlV, CtrlShiftV };

inline constexpr KeyStep kCtrlShiftVSteps[] = {
    {platform::vk::control, false}, {platform::vk::shift, false}, {platform::vk::key_v, false},
    {platform::vk::key_v, true},    {platform::vk::shift, true},  {platform::vk::control, true}};

inline constexpr std::chrono::nanoseconds kClipboardHold =
    std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000);
// The chord goes out no earlier than this after the announcement.
inline constexpr std::chrono::milliseconds kPasteSettle{80};
inline constexpr std::chrono::milliseconds kHoldPoll{4};
// The hold outcome "hold-expired (nobody ever fetched …)" names this nominal hold.
inline constexpr std::uint32_t kNominalHoldMs = 1500;

// What one offer achieved.
struct PasteLanding {
  // The format of the last render request.
  std::optional<platform::ClipFormat> requested_format;
  std::uint32_t held_ms = 0;
  // A render request was answered with data.
  bool served = false;
  // The withdrawal did not take and the platform had asked for every format meanwhile.
  bool dropped_unrendered = false;
  ReadBackVerdict read_back = ReadBackVerdict::Unavailable;
  // Another application took the clipboard while the offer was up: what it holds now is the
  // user's newest content, which the restore must not overwrite.
  bool clipboard_changed_hands = false;

  friend bool operator==(const PasteLanding&, const PasteLanding&) = default;
};

using PasteResult = util::Result<PasteLanding, InjectError>;

// The four replaceable clipboard operations both routes are written against.
struct ClipboardOps {
  std::function<util::Result<ClipboardSnapshot, InjectError>()> capture;
  std::function<util::Status<InjectError>(const ClipboardSnapshot&)> restore;
  std::function<PasteResult(std::string_view text, PasteChord chord)> offer_text;
  std::function<PasteResult(std::span<const ClipboardEntry> entries)> offer_picture;
};

// The system record on `desktop` (the capture and the one writer of the snapshot, the offers
// with the 1.5 s hold; pictures without read-back and with Ctrl+V).
ClipboardOps system_clipboard_ops(const platform::Desktop& desktop);
// The same on the process's desktop.
ClipboardOps system_clipboard_ops();

// The process-wide clipboard lock, held by a route for its capture, offer and restore.
util::PoisonableMutex& clipboard_lock();

// The serving side of one offer: the offered entries and what the targets did with them. Its
// lock is held only to read or change these fields.
class ClipboardOfferTable final : public platform::OfferSource {
 public:
  ClipboardOfferTable(std::vector<ClipboardEntry> entries, platform::ClipboardFormats formats);
  std::optional<platform::RenderedData> render(platform::ClipFormat requested) override;
  void delivered(platform::ClipFormat requested) override;

  bool served();
  std::optional<platform::ClipFormat> last_requested_format();
  // Ends serving: later render requests get nothing.
  void clear();

 private:
  std::mutex mu_;
  bool active_ = true;
  std::vector<ClipboardEntry> entries_;
  platform::ClipboardFormats formats_;
  std::optional<platform::ClipFormat> last_requested_;
  bool served_ = false;
};

// The text route and the picture route: lock, capture, offer, restore (skipped when the clipboard
// changed hands during the offer), combined as each route answers.
PasteResult paste_text_via_clipboard(const ClipboardOps& ops, std::string_view text,
                                     PasteChord chord = PasteChord::CtrlV);
PasteResult paste_image_via_clipboard(const ClipboardOps& ops,
                                      std::span<const ClipboardEntry> entries);

// The text as the clipboard's text entry, offered with read-back of the same text.
PasteResult offer_text_on_clipboard(const platform::Desktop& desktop, std::string_view text,
                                    std::chrono::nanoseconds hold, PasteChord chord);
// One offer from announcement to withdrawal, with the chord and the hold. A chord the keyboard
// took only in part answers "submission uncertain" (the target may have pasted); where an
// unfetched offer pastes nothing, an offer nobody fetched answers an error instead of a landing.
PasteResult clipboard_offer_and_paste(const platform::Desktop& desktop,
                                      std::span<const ClipboardEntry> entries,
                                      std::chrono::nanoseconds hold,
                                      std::optional<std::string> read_back_text,
                                      PasteChord chord = PasteChord::CtrlV);
// Withdraws the offer and ends the table; logs a withdrawal that did not take. Answers whether
// the offer was dropped unrendered; `changed_hands`, when given, is set when another application
// owns the clipboard now.
bool withdraw_clipboard_offer(platform::ClipboardOffer& offer, ClipboardOfferTable& table,
                              std::span<const platform::ClipFormat> announced,
                              std::string_view stage, bool* changed_hands = nullptr);

// "render-receipt=… read-back=… held=…ms".
std::string delivery_evidence_text(bool served, ReadBackVerdict read_back, std::uint32_t held_ms);
// The INJECT_SUBMISSION_UNCERTAIN outcome (mode clipboard), logged.
InjectOutcome uncertain_outcome(std::string detail);

}  // namespace sorvane::inject
