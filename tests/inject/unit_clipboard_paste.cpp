// The clipboard around a paste on the simulated desktop: the snapshot and its skipped formats,
// the one writer, the delayed-render offer with its announcement, chord, hold and withdrawal,
// and how the two routes combine the offer with the restore.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "inject/clipboard_paste.hpp"
#include "support/forensic_capture.hpp"
#include "support/sim_desktop.hpp"

namespace sorvane::inject {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardEntry;
using platform::DesktopError;

// Returns n bytes, each set to v.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v = 7) {
  return std::vector<std::uint8_t>(n, v);
}

// Members are initialised in declaration order: sim first, then scoped (which makes sim's desktop
// the current one while the fixture lives), then a copy of its formats.
struct Clip : ::testing::Test {
  std::shared_ptr<testing::SimDesktop> sim = testing::SimDesktop::create();
  testing::ScopedDesktop scoped{sim->desktop()};
  platform::ClipboardFormats f = sim->formats;
  static constexpr platform::WindowId kTarget = 0x2200001;

  // The target window is registered and brought to the foreground before each test, so chords go
  // to it.
  Clip() {
    sim->add_window(kTarget, 90, "target");
    sim->set_foreground(kTarget);
  }
  // Offers with the default hold and an empty last argument, on the chord default.
  PasteResult offer_picture(std::vector<ClipboardEntry> entries) {
    return clipboard_offer_and_paste(sim->desktop(), entries, kClipboardHold, std::nullopt);
  }
};

// ---------------------------------------------------------------- snapshot and restore

TEST_F(Clip, SnapshotSkipsWhatItCannotCopyAndSaysWhatIsLost) {
  platform::ClipFormat bmp = sim->add_format("x-handle-bitmap", 1, true);
  platform::ClipFormat dib = sim->add_format("x-dib", 1);
  platform::ClipFormat palette = sim->add_format("x-palette", 0, true);
  sim->external_copy("gimp", {{bmp, bytes(8)}, {dib, bytes(60)}, {palette, bytes(8)}});
  testing::ForensicCapture log;
  auto snap = capture_clipboard_snapshot();
  ASSERT_TRUE(snap.is_ok());
  // Going by the expectations, only the DIB is copied; both formats made with the true flag are
  // skipped.
  EXPECT_EQ(snap.value().entries, (std::vector<ClipboardEntry>{{dib, bytes(60)}}));
  EXPECT_EQ(snap.value().skipped_formats, (std::vector<platform::ClipFormat>{bmp, palette}));
  // The line lists all skipped formats, then the subset counted as unrecoverable; here the palette
  // is in that subset and the bitmap is not.
  EXPECT_TRUE(
      log.contains(fmt::format("[inject] clipboard snapshot skipped 2 non-byte format(s) "
                               "[{}, {}]; unrecoverable=1 [{}]",
                               bmp, palette, palette)));

  // Only a format nothing can stand in for, and an empty block: nothing copied, both lost.
  platform::ClipFormat priv = sim->add_format("x-private", 0, true);
  // The empty text block is skipped along with the private format, as the expected skipped list
  // shows.
  sim->external_copy("app", {{priv, bytes(4)}, {f.text, {}}});
  auto lost = capture_clipboard_snapshot();
  ASSERT_TRUE(lost.is_ok());
  EXPECT_TRUE(lost.value().entries.empty());
  EXPECT_EQ(lost.value().skipped_formats, (std::vector<platform::ClipFormat>{priv, f.text}));
}

TEST_F(Clip, EmptyClipboardRoundTripAndAFailedWrite) {
  auto snap = capture_clipboard_snapshot();
  ASSERT_TRUE(snap.is_ok());
  EXPECT_TRUE(snap.value().entries.empty());
  EXPECT_TRUE(snap.value().skipped_formats.empty());
  sim->external_copy("app", {{f.text, {'a'}}});
  // Restoring an empty snapshot clears what was copied in between: no owner and no entries are
  // left.
  EXPECT_TRUE(restore_clipboard_snapshot(snap.value().entries).is_ok());
  EXPECT_EQ(sim->clipboard_owner(), "");
  EXPECT_TRUE(sim->clipboard_entries().empty());

  std::vector<ClipboardEntry> three = {{f.text, {'a'}}, {f.png, bytes(3)}, {f.dib, bytes(50)}};
  sim->write_failure =
      std::make_pair(1, DesktopError{DesktopError::Kind::System, 11, "XChangeProperty"});
  auto failed = restore_clipboard_snapshot(three);
  ASSERT_TRUE(failed.is_err());
  EXPECT_EQ(failed.error(), InjectError::platform_error(11));
  EXPECT_EQ(sim->clipboard_entries(), (std::vector<ClipboardEntry>{three[0]}));
}

// ---------------------------------------------------------------- the offer

TEST_F(Clip, AnnouncementFailureNamesTheCallAndTheAnnouncedFormats) {
  sim->announce_failure = platform::CallFailure{"SetSelectionOwner", 0x80070005};
  testing::ForensicCapture log;
  auto r = offer_picture({{f.png, bytes(10)}, {f.dib, bytes(60)}});
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), InjectError::call_failed("SetSelectionOwner", 0x80070005));
  // The DIB brings the derived bitmap along.
  std::string announced = fmt::format("[{}, {}, {}]", f.png, f.dib, f.bitmap);
  EXPECT_TRUE(log.contains(fmt::format(
      "image paste: SetSelectionOwner failed hr=0x80070005 (announced formats {})", announced)));
  // A withdrawal line is logged even when the announcement never happened.
  EXPECT_TRUE(
      log.contains(fmt::format("clipboard {}: nothing of ours to withdraw at "
                               "announcement-failed",
                               announced)));
  // Sending no chord after a failed announcement means the target cannot paste anything stale.
  EXPECT_TRUE(sim->batches().empty()) << "no chord without an offer";
}

TEST_F(Clip, NobodyFetchesTheFullHoldIsStillALanding) {
  // An unset transient mark is only logged, and the landing still comes back Ok.
  sim->marks_not_set = {"x-kde-passwordManagerHint"};
  testing::ForensicCapture log;
  auto r = offer_picture({{f.png, bytes(10)}});
  ASSERT_TRUE(r.is_ok());
  // Nothing was fetched, so the whole 1500 ms hold runs out and the result is still an Ok landing.
  EXPECT_EQ(r.value(),
            (PasteLanding{std::nullopt, 1500, false, false, ReadBackVerdict::Unavailable, false}));
  EXPECT_TRUE(
      log.contains("[inject] clipboard hold ended after 1500ms: hold-expired (nobody ever "
                   "fetched our format)"));
  EXPECT_TRUE(log.contains("clipboard transient marks not set: [\"x-kde-passwordManagerHint\"]"));
  // Exactly one key batch is sent: the Ctrl+V steps.
  EXPECT_EQ(sim->batches(),
            (std::vector<std::vector<platform::KeyEvent>>{key_step_events(kCtrlVSteps)}));
  EXPECT_EQ(sim->clipboard_owner(), "") << "the offer is withdrawn";
}

TEST_F(Clip, TheDerivedBitmapIsServedFromTheDib) {
  struct Row {
    std::size_t dib_size;
    bool served;
  };
  // The same DIB type is offered at two sizes: the 60-byte one has its derived bitmap served, the
  // 44-byte one does not, and in both cases the bitmap is the format requested.
  for (Row r : {Row{60, true}, Row{44, false}}) {
    SCOPED_TRACE(r.dib_size);
    sim->window(kTarget).paste_formats = {f.bitmap};
    // Paste requests build up across rows, so only the growth since this row began is checked.
    std::size_t before = sim->paste_requests().size();
    testing::ForensicCapture log;
    auto landing = offer_picture({{f.dib, bytes(r.dib_size)}});
    ASSERT_TRUE(landing.is_ok());
    EXPECT_EQ(landing.value().served, r.served);
    EXPECT_EQ(landing.value().requested_format, f.bitmap);
    ASSERT_EQ(sim->paste_requests().size(), before + 1);
    EXPECT_EQ(sim->paste_requests().back().answered, r.served);
    // The hold-expired reason differs depending on whether the format was fetched.
    EXPECT_EQ(log.contains("hold-expired (our format WAS fetched; the landing was never "
                           "observed)"),
              r.served);
  }
}

TEST_F(Clip, APartChordEndsTheHoldAtOnce) {
  sim->window(kTarget).paste_formats = {f.png};
  // Going by the expectations, only 1 of the 4 chord events is accepted.
  sim->script_send({1, std::nullopt});
  testing::ForensicCapture log;
  auto r = offer_picture({{f.png, bytes(10)}});
  ASSERT_TRUE(r.is_err());
  // Part of the chord went out: whether the target pasted cannot be known.
  EXPECT_EQ(r.error(), InjectError::submission_uncertain(
                           "the Ctrl+V chord was accepted only in part (1/4 key events; SendInput "
                           "rejected by app (returned 0)), so the target may or may not have "
                           "pasted"));
  // The keys that were left down are released, and the hold ends at 0 ms instead of running out.
  EXPECT_TRUE(sim->held_keys().empty());
  EXPECT_TRUE(log.contains("Ctrl+V: SendInput queued 1/4 events; released keys left down [0x11]"));
  EXPECT_TRUE(log.contains("clipboard hold ended after 0ms: paste-error"));
  EXPECT_EQ(sim->clipboard_owner(), "");
}

// Where a paste must fetch the offer, a picture nobody fetched was not pasted: an error, not a
// landing. A fetched one is the landing as everywhere.
TEST_F(Clip, WhereAPasteMustFetchAnUnfetchedPictureIsNotDelivered) {
  // With this flag set, an unfetched offer means nothing was pasted, so the route reports
  // NativeFailure and withdraws the offer.
  sim->unfetched_offer_pastes_nothing = true;
  auto unfetched = offer_picture({{f.png, bytes(10)}});
  ASSERT_TRUE(unfetched.is_err());
  EXPECT_EQ(unfetched.error().kind, InjectError::Kind::NativeFailure);
  EXPECT_NE(unfetched.error().text.find("nobody fetched the clipboard offer"), std::string::npos);
  EXPECT_EQ(sim->clipboard_owner(), "");

  sim->window(kTarget).paste_formats = {f.png};
  auto fetched = offer_picture({{f.png, bytes(10)}});
  ASSERT_TRUE(fetched.is_ok());
  EXPECT_TRUE(fetched.value().served);
}

TEST_F(Clip, TerminalChordAndAWithdrawalThatDidNotTake) {
  // The withdrawal fails and the sim then renders every format, so the result reports
  // dropped_unrendered.
  sim->withdraw_failure = platform::CallFailure{"SetSelectionOwner(None)", 9};
  sim->render_all_on_failed_withdraw = true;
  testing::ForensicCapture log;
  auto r = clipboard_offer_and_paste(sim->desktop(), std::vector<ClipboardEntry>{{f.png, bytes(3)}},
                                     100ms, std::nullopt, PasteChord::CtrlShiftV);
  ASSERT_TRUE(r.is_ok());
  EXPECT_TRUE(r.value().dropped_unrendered);
  // The hold passed in is 100 ms and it runs to the end, since nobody fetches.
  EXPECT_EQ(r.value().held_ms, 100u);
  EXPECT_EQ(sim->batches()[0], key_step_events(kCtrlShiftVSteps));
  std::string list = fmt::format("[{}]", f.png);
  // The call's code is printed as eight hex digits: 9 becomes 0x00000009.
  EXPECT_TRUE(
      log.contains(fmt::format("clipboard {}: withdrawal FAILED at receipt-window-closed — "
                               "SetSelectionOwner(None) hr=0x00000009",
                               list)));
  EXPECT_TRUE(
      log.contains(fmt::format("clipboard {}: DROPPED unrendered at receipt-window-closed", list)));
}

// ---------------------------------------------------------------- the routes

struct RouteOps {
  // Each error field, when set, makes the matching fake op fail; both offer kinds return the same
  // preset result.
  std::optional<InjectError> capture_error;
  std::optional<InjectError> restore_error;
  PasteResult offer = util::Ok{PasteLanding{}};
  int offers = 0;
  int restores = 0;
  // The lambdas capture this, so a RouteOps must outlive every ClipboardOps it hands out; the
  // counters record each call.
  ClipboardOps ops() {
    ClipboardOps o;
    o.capture = [this]() -> util::Result<ClipboardSnapshot, InjectError> {
      if (capture_error) return util::Err{*capture_error};
      return util::Ok{ClipboardSnapshot{}};
    };
    o.restore = [this](const ClipboardSnapshot&) -> util::Status<InjectError> {
      ++restores;
      if (restore_error) return util::Err{*restore_error};
      return util::ok();
    };
    o.offer_text = [this](std::string_view, PasteChord) {
      ++offers;
      return offer;
    };
    o.offer_picture = [this](std::span<const ClipboardEntry>) {
      ++offers;
      return offer;
    };
    return o;
  }
};

// After a capture, restore runs exactly once. A landing whose restore fails stays a landing and is
// logged, except an unfetched picture, which returns the restore error. An uncertain offer stays
// uncertain and is logged. Any other offer error gives way to a restore error, or stands if the
// restore succeeds.
TEST(ClipboardRoutes, OfferAndRestoreCombined) {
  const InjectError restore_fail = InjectError::platform_error(5);
  const InjectError uncertain = InjectError::submission_uncertain("x");
  const InjectError other = InjectError::native_failure("y");
  PasteLanding unserved;
  PasteLanding served;
  served.served = true;
  struct Row {
    const char* name;
    bool picture;
    PasteResult offer;
    std::optional<InjectError> restore_error;
    PasteResult want;
    const char* log;  // nullptr: no line
  };
  const std::vector<Row> rows = {
      {"text landing, restore fails", false, util::Ok{unserved}, restore_fail, util::Ok{unserved},
       "text paste operation SUCCEEDED (landing=Unavailable) but the user's previous clipboard "
       "could not be restored: X11 error: 5"},
      {"picture landing nobody fetched, restore fails", true, util::Ok{unserved}, restore_fail,
       util::Err{restore_fail}, nullptr},
      {"picture served, restore fails", true, util::Ok{served}, restore_fail, util::Ok{served},
       "image WAS pasted (target consumed it) but the user's previous clipboard could not be "
       "restored: X11 error: 5"},
      {"text uncertain, restore fails", false, util::Err{uncertain}, restore_fail,
       util::Err{uncertain},
       "submission remains uncertain; clipboard restore also failed: X11 error: 5"},
      {"picture uncertain, restore fails", true, util::Err{uncertain}, restore_fail,
       util::Err{uncertain},
       "image submission remains uncertain; clipboard restore also failed: X11 error: 5"},
      {"other error, restore fails", false, util::Err{other}, restore_fail, util::Err{restore_fail},
       nullptr},
      {"other error, restored", true, util::Err{other}, std::nullopt, util::Err{other}, nullptr},
      {"landing, restored", false, util::Ok{served}, std::nullopt, util::Ok{served}, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RouteOps ops;
    ops.offer = r.offer;
    ops.restore_error = r.restore_error;
    testing::ForensicCapture log;
    std::vector<ClipboardEntry> pic = {{1, {1}}};
    PasteResult got = r.picture ? paste_image_via_clipboard(ops.ops(), pic)
                                : paste_text_via_clipboard(ops.ops(), "t");
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(ops.restores, 1);
    if (r.log != nullptr) {
      EXPECT_TRUE(log.contains(r.log));
    } else {
      // Rows with no expected text must log nothing at all.
      EXPECT_TRUE(log.lines().empty());
    }
  }

  // When the capture fails, its error comes back, and no offer or restore is attempted.
  RouteOps no_capture;
  no_capture.capture_error = InjectError::platform_error(5);
  EXPECT_EQ(paste_text_via_clipboard(no_capture.ops(), "t"),
            PasteResult(util::Err{InjectError::platform_error(5)}));
  EXPECT_EQ(no_capture.offers, 0);
  EXPECT_EQ(no_capture.restores, 0);
}

TEST(ClipboardRoutes, EvidenceTextAndTheUncertainOutcome) {
  // The "none" text names the 1500 ms hold, while held= prints the measured 1503 ms as given.
  EXPECT_EQ(delivery_evidence_text(false, ReadBackVerdict::Unavailable, 1503),
            "render-receipt=none(nobody fetched our format in the 1500ms it was held) "
            "read-back=unavailable(no readable value on this target) held=1503ms");
  EXPECT_EQ(delivery_evidence_text(true, ReadBackVerdict::Confirmed, 212),
            "render-receipt=served(somebody fetched our format — NOT evidence the target inserted "
            "it) read-back=confirmed(focused element now ends with it) held=212ms");
  EXPECT_EQ(delivery_evidence_text(true, ReadBackVerdict::NotObserved, 9),
            "render-receipt=served(somebody fetched our format — NOT evidence the target inserted "
            "it) read-back=not-observed(element readable, no match) held=9ms");
  testing::ForensicCapture log;
  // The uncertain outcome carries the submission_uncertain code in Clipboard mode, and it logs a
  // line saying there is no automatic retry.
  EXPECT_EQ(uncertain_outcome("d"), (InjectOutcome{"d", codes::submission_uncertain, false,
                                                   InjectMode::Clipboard, std::nullopt}));
  EXPECT_TRUE(log.contains("[inject] input submission UNCERTAIN; no automatic retry: d"));
}

}  // namespace
}  // namespace sorvane::inject
