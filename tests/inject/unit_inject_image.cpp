// Picture paste on the simulated desktop: what the clipboard offers for each kind, the flattened
// DIB a program receives, the full hold, the user's clipboard put back, payload and target
// refusals that touch nothing, and the outcome of each answer of the picture route.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "inject/image_payload.hpp"
#include "inject/inject_image.hpp"
#include "platform/linux/image_codec_linux.hpp"
#include "socket/row_pictures.hpp"
#include "support/forensic_capture.hpp"
#include "support/sim_desktop.hpp"
#include "support/test_env.hpp"

namespace sorvane::inject {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardEntry;

std::string fixture(const std::string& name) {
  return testing::read_all(testing::source_dir() / "tests/fixtures/images" / name);
}
// Copies a string's bytes into the byte-vector form that clipboard entries hold.
std::vector<std::uint8_t> as_bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

constexpr platform::WindowId kTarget = 0x2200001;

// The target window belongs to a pinta process, while a window of a different process starts in
// front, so each paste has to bring the target forward itself. The user's clipboard starts as one
// text entry copied by "editor"; tests check that it comes back, or that it was never touched.
struct InjectImage : ::testing::Test {
  std::shared_ptr<testing::SimDesktop> sim = testing::SimDesktop::create();
  // Built from sim, declared just above, with the gdk-pixbuf codec swapped into the desktop's
  // image slot.
  testing::ScopedDesktop scoped{with_codec(sim->desktop())};
  platform::ClipboardFormats f = sim->formats;
  // Application name, title and window id of the paste target, given in that order.
  focus::WindowInfo target{"pinta", "drawing", kTarget};
  std::vector<ClipboardEntry> user_clip;

  static platform::Desktop with_codec(platform::Desktop d) {
    d.images = platform::make_gdk_pixbuf_codec();
    return d;
  }
  InjectImage() {
    sim->add_process(90, "/usr/bin/pinta");
    sim->add_window(kTarget, 90, "drawing");
    sim->add_window(0x3300001, 91, "elsewhere");
    sim->set_foreground(0x3300001);
    user_clip = {{f.text, as_bytes("the user's words")}};
    sim->external_copy("editor", user_clip);
  }
  // Calls inject_image with the real set_foreground_window and a focus judgement that always
  // answers verdict. The default Unknown leaves the focus evidence Unknown.
  InjectOutcome paste(std::string_view b64, std::string_view mime,
                      std::optional<focus::WindowInfo> to,
                      focus::GuiFocusState verdict = focus::GuiFocusState::Unknown) {
    return inject_image(b64, mime, to, set_foreground_window, [verdict] { return verdict; });
  }
};

TEST_F(InjectImage, PngPastesAsItselfAndAsADibFlattenedOnWhiteThenTheClipboardComesBack) {
  const std::string png = fixture("alpha.png");
  // The target pastes only in the png format, so its single paste request asks for png.
  sim->window(kTarget).paste_formats = {f.png};
  // A clipboard manager that takes every picture format shows what was offered, byte for byte.
  sim->manager_fetches = {f.png, f.dib, f.bitmap};
  testing::ForensicCapture log;
  const auto start = sim->clock().elapsed();

  InjectOutcome out =
      paste(socket::base64_encode(png), "image/png", target, focus::GuiFocusState::Input);

  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.mode, InjectMode::Clipboard);
  EXPECT_EQ(out.error, std::nullopt);
  EXPECT_EQ(out.focus_evidence, FocusEvidence::Editable);
  EXPECT_EQ(sim->foreground_window(), kTarget);

  // The manager fetched three entries in offer order: the original PNG bytes, the DIB and a
  // bitmap.
  auto history = sim->manager_history();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0], (ClipboardEntry{f.png, as_bytes(png)}));
  EXPECT_EQ(history[1].format, f.dib);
  // Skips the first 40 bytes of the DIB and compares the rest with the same pixel bytes the
  // payload test expects.
  const std::vector<std::uint8_t> rows(history[1].bytes.begin() + 40, history[1].bytes.end());
  EXPECT_EQ(rows, (std::vector<std::uint8_t>{255, 127, 127, 255, 30, 20, 10, 255,  //
                                             0, 0, 255, 255, 255, 255, 255, 255}));
  EXPECT_EQ(history[2].format, f.bitmap);

  ASSERT_EQ(sim->paste_requests().size(), 1u);
  EXPECT_EQ(sim->paste_requests()[0].format, f.png);
  EXPECT_TRUE(sim->paste_requests()[0].answered);
  // Nothing can read a picture back: the offer is held the full 1.5 s.
  EXPECT_GE(sim->clock().elapsed() - start, 1500ms);
  // The completion line and the note about the requested format each name the png format. The note
  // appears exactly once.
  EXPECT_TRUE(log.contains(fmt::format("[inject] image paste DONE — render-receipt=", f.png)));
  EXPECT_EQ(log.matching(fmt::format("requested_format={} (not a gate since", f.png)).size(), 1u);
  // After the hold, the clipboard holds exactly the user's entry from before the paste.
  EXPECT_EQ(sim->clipboard_entries(), user_clip);
}

TEST_F(InjectImage, JpegAndWebpAreOfferedAsADibOnly) {
  for (auto [name, mime] : {std::pair{"photo.jpg", "image/jpeg"}, {"pic.webp", "image/webp"}}) {
    SCOPED_TRACE(name);
    // Each kind gets a new simulation and its own ScopedDesktop for this iteration. No user
    // clipboard is copied in and no verdict is passed, so the evidence stays Unknown.
    sim = testing::SimDesktop::create();
    testing::ScopedDesktop local{with_codec(sim->desktop())};
    sim->add_window(kTarget, 90, "drawing");
    sim->manager_fetches = {f.png, f.dib};
    InjectOutcome out = paste(socket::base64_encode(fixture(name)), mime, target);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.focus_evidence, FocusEvidence::Unknown);
    auto history = sim->manager_history();
    // Only the DIB was on offer, so the manager fetched a single entry even though it also asks
    // for png.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].format, f.dib);
  }
}

TEST_F(InjectImage, PayloadProblemsAreRefusedBeforeTheTargetOrTheClipboardIsTouched) {
  std::string cut = fixture("photo.jpg");
  // This removes 10 bytes, where the payload test removes 20. The decoder fails either way.
  cut.resize(cut.size() - 10);
  struct Case {
    std::string b64;
    std::string mime;
    std::string detail;
  };
  // The fourth case is 11 characters, not a multiple of four, so it fails as non-canonical base64.
  const std::vector<Case> cases = {
      {socket::base64_encode(std::string_view("GIF89a, not ours")), "image/png",
       "image decode failed: payload matches no supported image signature"},
      {socket::base64_encode(cut), "image/jpeg",
       "image decode failed: gdk-pixbuf decoder (unsupported or corrupt payload): hr=0x00000000"},
      {socket::base64_encode(fixture("huge_8000x8001.png")), "image/png",
       "decoded image is 8000x8001 (64008000 px) exceeds cap 64000000 px; rejected"},
      {"iVBORw0KGgo", "image/png", "image_b64 is not canonical base64"},
      {socket::base64_encode(fixture("alpha.png")), "image/gif",
       "image_mime image/gif is not png/jpeg/webp"},
  };
  for (const auto& c : cases) {
    InjectOutcome out = paste(c.b64, c.mime, target);
    // Every payload problem gives the same shape of outcome: image_unsupported, Clipboard mode, no
    // focus evidence. Only the detail text differs.
    EXPECT_EQ(out, (InjectOutcome{c.detail, codes::image_unsupported, false, InjectMode::Clipboard,
                                  std::nullopt}));
  }
  // After all five refusals the target was never activated, no key batch was sent, nothing was
  // written and "editor" still owns the clipboard.
  EXPECT_EQ(sim->activations(kTarget), 0u);
  EXPECT_TRUE(sim->batches().empty());
  EXPECT_EQ(sim->writes(), 0u);
  EXPECT_EQ(sim->clipboard_owner(), "editor");
}

TEST_F(InjectImage, TargetRefusalsLeaveTheClipboardAlone) {
  const std::string b64 = socket::base64_encode(fixture("alpha.png"));

  // With no target the answer is focus_lost in Cached mode, before any payload or window work.
  InjectOutcome none = paste(b64, "image/png", std::nullopt);
  EXPECT_EQ(none.error, codes::focus_lost);
  EXPECT_EQ(none.mode, InjectMode::Cached);
  EXPECT_EQ(none.detail, "Stage-1: no locked/live target XID");

  sim->window(kTarget).integrity = 0x3000u;
  // A raised integrity value on the target yields target_elevated without ever activating the
  // window.
  InjectOutcome elevated = paste(b64, "image/png", target);
  EXPECT_EQ(elevated.error, codes::target_elevated);
  EXPECT_EQ(sim->activations(kTarget), 0u);

  sim->window(kTarget).integrity = platform::kMediumIntegrity;
  sim->window(kTarget).activation_takes = false;
  InjectOutcome refused = paste(b64, "image/png", target);
  EXPECT_EQ(refused.error, codes::focus_lost);
  // The window id is formatted in decimal, so 0x2200001 appears as 35651585.
  EXPECT_EQ(refused.detail,
            fmt::format("Stage-1: SetForegroundWindow(hwnd={}) returned FALSE", kTarget));

  // None of the three refusals sent keys or took the clipboard.
  EXPECT_TRUE(sim->batches().empty());
  EXPECT_EQ(sim->clipboard_owner(), "editor");
}

TEST_F(InjectImage, AnOfferDroppedUnrenderedAndNeverFetchedIsAFailure) {
  // The withdrawal call is scripted to fail, and the simulation is told to render all formats when
  // that happens. Together they bring the paste route to report the offer as dropped unrendered.
  sim->withdraw_failure = platform::CallFailure{"SetSelectionOwner(None)", 9};
  sim->render_all_on_failed_withdraw = true;
  testing::ForensicCapture log;
  // A NotInput verdict does not stop a picture paste here; it shows only as NotEditable evidence
  // in the failed outcome.
  InjectOutcome out = paste(socket::base64_encode(fixture("photo.jpg")), "image/jpeg", target,
                            focus::GuiFocusState::NotInput);
  EXPECT_EQ(out, (InjectOutcome{"image paste offer dropped unrendered (RV-39 withdrawal did not "
                                "take) with no target consumption; requested_format=None",
                                codes::clipboard_fail, false, InjectMode::Clipboard,
                                FocusEvidence::NotEditable}));
  EXPECT_TRUE(
      log.contains("[inject] image paste FAILED — announced formats were DROPPED "
                   "unrendered (RV-39 withdrawal did not take) and the target consumed "
                   "nothing; reporting failed so the phone does not hear 「success」 for a "
                   "picture that did not land (F-4). requested_format=(none asked)"));
}

// image_paste_outcome maps each paste answer. A landing dropped unrendered with nothing served is
// a failure. The same landing with served set counts as delivered, and so does an empty landing.
TEST(ImagePasteOutcome, EachAnswerOfThePictureRoute) {
  PasteLanding dropped;
  dropped.dropped_unrendered = true;
  // A requested format of 8 shows as Some(8) in the failure detail.
  dropped.requested_format = 8;
  PasteLanding dropped_but_served = dropped;
  dropped_but_served.served = true;
  struct Case {
    PasteResult pasted;
    InjectOutcome expected;
  };
  const auto ev = FocusEvidence::Unknown;
  const std::vector<Case> cases = {
      {PasteResult(util::Ok{dropped}),
       {"image paste offer dropped unrendered (RV-39 withdrawal did not take) with no target "
        "consumption; requested_format=Some(8)",
        codes::clipboard_fail, false, InjectMode::Clipboard, ev}},
      {PasteResult(util::Ok{dropped_but_served}),
       {std::nullopt, std::nullopt, true, InjectMode::Clipboard, ev}},
      {PasteResult(util::Ok{PasteLanding{}}),
       {std::nullopt, std::nullopt, true, InjectMode::Clipboard, ev}},
      {PasteResult(util::Err{InjectError::target_changed("verified target 7 left the front")}),
       {"verified target 7 left the front", codes::focus_lost, false, InjectMode::Cached, ev}},
      {PasteResult(util::Err{InjectError::submission_uncertain("chord half sent")}),
       {"chord half sent", codes::submission_uncertain, false, InjectMode::Clipboard, ev}},
      {PasteResult(util::Err{InjectError::platform_error(3)}),
       {"image clipboard paste failed; paste=X11 error: 3", codes::clipboard_fail, false,
        InjectMode::Clipboard, ev}},
  };
  for (const auto& c : cases) EXPECT_EQ(image_paste_outcome(c.pasted, ev), c.expected);
}

}  // namespace
}  // namespace sorvane::inject
