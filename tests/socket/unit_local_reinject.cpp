// Local re-inject of rows on the simulated desktop, through the real inject operation and
// de-duplication table: refused without a session, a text typed again on each command (one
// after the other, never interleaved, never taken for a repeat), a JPEG or WebP row pasted as a
// picture from its stored original, and a row without its original refused even with a session.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "platform/linux/image_codec_linux.hpp"
#include "socket/dedup_table.hpp"
#include "socket/local_reinject.hpp"
#include "socket/row_pictures.hpp"
#include "support/forensic_capture.hpp"
#include "support/sim_desktop.hpp"
#include "support/test_env.hpp"

namespace sorvane::socket {
namespace {

using util::Json;
// The only window on this desktop; the fixture puts it in front and every inject lands there.
constexpr platform::WindowId kEditor = 0x4400001;

// Reads a sample image from the source tree, so the picture cases decode real JPEG, WebP and PNG
// bytes.
std::string fixture(const std::string& name) {
  return testing::read_all(testing::source_dir() / "tests/fixtures/images" / name);
}

// A resident LAN session with an acknowledged handshake and one mobile. It hands back the
// fixture's context, through which re-inject reaches the focus lock and the de-duplication table.
class ResidentSession : public SocketSession {
 public:
  explicit ResidentSession(RequestContext context) : context_(std::move(context)) {}
  Channel channel() const override { return Channel::lan; }
  RequestContext request_context() const override { return context_; }
  Credentials channel_status_snapshot() const override { return {}; }
  std::size_t mobiles() const override { return 1; }
  bool handshake_acked() const override { return true; }
  std::optional<std::string> pairing_snapshot() const override { return std::nullopt; }
  std::optional<std::int64_t> current_pairing_code() const override { return std::nullopt; }
  std::optional<std::string> current_pcid() const override { return std::nullopt; }
  void close() override {}

 private:
  RequestContext context_;
};

struct LocalReinject : ::testing::Test {
  testing::TempDir tmp;
  testing::ForensicCapture log;
  // After the capture: the log stays where it is, the pictures' folder moves into `tmp`.
  testing::ScopedEnv env{"SORVANE_FORENSIC_PATH", (tmp / "window-forensics.log").string()};
  std::shared_ptr<testing::SimDesktop> sim = testing::SimDesktop::create();
  // with_codec swaps the gdk-pixbuf codec into the simulated desktop, so stored pictures are
  // really decoded and re-encoded for the clipboard.
  testing::ScopedDesktop scoped{with_codec(sim->desktop())};
  std::shared_ptr<Sessions> sessions = new_sessions(Channel::lan);
  RequestContext context;
  InjectOps ops = program_inject_ops();

  static platform::Desktop with_codec(platform::Desktop d) {
    d.images = platform::make_gdk_pixbuf_codec();
    return d;
  }
  LocalReinject() {
    sim->add_process(70, "/usr/bin/gedit");
    auto& editor = sim->add_window(kEditor, 70, "notes");
    // The editor's paste preference order: text, then PNG, then DIB. The picture cases rely on
    // this order to tell which format was fetched.
    editor.paste_formats = {sim->formats.text, sim->formats.png, sim->formats.dib};
    sim->set_foreground(kEditor);
    context.focus_lock = std::make_shared<FocusLockCell>();
    context.speaking_deadline = std::make_shared<InstantCell>();
    context.smoke_allowlist = std::make_shared<const SmokeAllowlist>();
    // A fresh table per test, sized by the program's own constants, so repeats judged here never
    // see another test's rows.
    context.dedup_table = share_dedup_table(new_dedup_table(kResultCapacity, kByteWindowMs));
  }
  // Until connect() runs, the LAN slot is empty and both re-inject paths refuse before touching
  // the desktop.
  void connect() { sessions->lock()->lan = std::make_unique<ResidentSession>(context); }
};

TEST_F(LocalReinject, WithoutASessionNothingIsTyped) {
  EXPECT_EQ(timeline_reinject(*sessions, "hello", "req:1", ops), std::nullopt);
  EXPECT_TRUE(
      log.contains("[timeline] local re-inject REFUSED entry_id=req:1 — no resident "
                   "session, so no focus state machine exists to resolve a target "
                   "against; NOTHING was typed"));
  // The picture is stored first, so the refusal below comes from the missing session and not from
  // a missing original.
  ASSERT_TRUE(keep_row_picture("req:2", base64_encode(fixture("photo.jpg")), "image/jpeg"));
  EXPECT_EQ(timeline_reinject_image(*sessions, "req:2", ops), std::nullopt);
  EXPECT_TRUE(
      log.contains("[timeline] local re-inject IMAGE REFUSED entry_id=req:2 — no "
                   "resident session, so no focus state machine exists to resolve a "
                   "target against; NOTHING was pasted"));
  EXPECT_EQ(sim->window(kEditor).text, "");
  EXPECT_TRUE(sim->batches().empty());
}

TEST_F(LocalReinject, EachCommandTypesTheTextAgainAndAnswersTheBareResult) {
  connect();
  // Two identical commands for the same entry are both typed. Each result is the bare inject
  // result, with no row_id or channel added.
  for (int i = 0; i < 2; ++i) {
    auto result = timeline_reinject(*sessions, "hello", "req:1", ops);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)["ok"], true);
    EXPECT_FALSE(result->contains("row_id"));
    EXPECT_FALSE(result->contains("channel"));
    EXPECT_EQ((*result)["mode"], "clipboard");
  }
  // Each inject appends the text followed by one space, so two runs give "hello hello ".
  EXPECT_EQ(sim->window(kEditor).text, "hello hello ");
  EXPECT_EQ(log.matching("[timeline] local reinject entry_id=req:1 chars=5 → ok=true "
                         "mode=\"clipboard\" (no server round trip)")
                .size(),
            2u);
}

TEST_F(LocalReinject, TheSameRowTwiceAtOnceRunsOneAfterTheOtherThroughTheTable) {
  connect();
  const std::string text = "dictated words";
  // Both commands run on separate threads at once. The table makes one wait for the other, so each
  // text arrives whole.
  auto a =
      std::async(std::launch::async, [&] { return timeline_reinject(*sessions, text, "e1", ops); });
  auto b =
      std::async(std::launch::async, [&] { return timeline_reinject(*sessions, text, "e1", ops); });
  ASSERT_TRUE(a.get().has_value());
  ASSERT_TRUE(b.get().has_value());
  // Each command typed the row once, whole: the two attempts never interleaved.
  EXPECT_EQ(sim->window(kEditor).text, text + " " + text + " ");
  // "history" is never a repeat and never becomes the text a phone's repeat is judged against.
  auto table = context.dedup_table->lock();
  // Re-inject never records its text as last_text. A phone's "stt" request with the same words is
  // therefore still judged New.
  EXPECT_EQ(table->last_text, std::nullopt);
  EXPECT_EQ(judge_request(*table, "stt", std::nullopt, text, unix_millis_now()),
            DedupVerdict{DedupVerdict::New{}});
}

TEST_F(LocalReinject, PictureRowsArePastedFromTheirStoredOriginal) {
  connect();
  struct Case {
    const char* id;
    const char* file;
    const char* mime;
    platform::ClipFormat fetched;
  };
  // Expected fetch formats: JPEG and WebP rows are answered only as a DIB, a PNG row as PNG, given
  // the editor's text, PNG, DIB preference.
  const std::vector<Case> cases = {
      {"req:9", "photo.jpg", "image/jpeg", sim->formats.dib},
      {"req:10", "pic.webp", "image/webp", sim->formats.dib},
      {"req:11", "alpha.png", "image/png", sim->formats.png},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string b64 = base64_encode(fixture(c.file));
    ASSERT_TRUE(keep_row_picture(c.id, b64, c.mime));
    // The count is taken before each case, so the checks below look only at paste requests made by
    // this row.
    const auto before = sim->paste_requests().size();
    auto result = timeline_reinject_image(*sessions, c.id, ops);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)["ok"], true);
    EXPECT_EQ((*result)["mode"], "clipboard");
    // The editor asks for text, then PNG, then a DIB, and takes the first it is given.
    ASSERT_GT(sim->paste_requests().size(), before);
    EXPECT_EQ(sim->paste_requests().back().format, c.fetched);
    EXPECT_TRUE(sim->paste_requests().back().answered);
    // The log line carries the MIME type and the base64 length of the stored original.
    EXPECT_TRUE(
        log.contains(fmt::format("[timeline] local reinject IMAGE entry_id={} mime={} "
                                 "b64_chars={} → ok=true mode=\"clipboard\" (no server "
                                 "round trip)",
                                 c.id, c.mime, b64.size())));
  }
}

TEST_F(LocalReinject, APictureRowWithoutItsOriginalIsRefusedEvenWithASession) {
  connect();
  // No picture was ever stored under this id, so even with a session the row is refused before any
  // paste request or key batch.
  EXPECT_EQ(timeline_reinject_image(*sessions, "req:dropped", ops), std::nullopt);
  EXPECT_TRUE(
      log.contains("[timeline] local re-inject IMAGE REFUSED entry_id=req:dropped — copy "
                   "image: this row has neither an original on disk nor a preview; "
                   "NOTHING was pasted (original-only by design: a preview must not "
                   "impersonate the picture)"));
  EXPECT_TRUE(sim->paste_requests().empty());
  EXPECT_TRUE(sim->batches().empty());
}

}  // namespace
}  // namespace sorvane::socket
