// The simulated desktop behaves like a desktop where the injection code needs it to: keys land
// in the foreground window, batches can be cut short, a paste target fetches from the clipboard
// owner now or after a virtual delay, a clipboard manager fetches offers at once, and the
// process's desktop answers "not implemented" until a backend is installed.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/desktop.hpp"
#include "support/sim_desktop.hpp"

namespace sorvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::SimDesktop;

std::vector<KeyEvent> type_units(std::u16string_view units) {
  std::vector<KeyEvent> out;
  for (char16_t u : units) {
    out.push_back({KeyEvent::Kind::UnicodeDown, static_cast<std::uint16_t>(u)});
    out.push_back({KeyEvent::Kind::UnicodeUp, static_cast<std::uint16_t>(u)});
  }
  return out;
}

// Presses the keys in the order given and releases them in reverse, so {shift, enter} yields shift
// down, enter down, enter up, shift up; every key pressed is also released.
std::vector<KeyEvent> chord(std::initializer_list<std::uint16_t> keys) {
  std::vector<KeyEvent> out;
  for (auto k : keys) out.push_back({KeyEvent::Kind::KeyDown, k});
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
    out.push_back({KeyEvent::Kind::KeyUp, *it});
  }
  return out;
}

// Copies the characters byte for byte, so UTF-8 text stays UTF-8.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Serves one text from a table, like the injection code's offer does.
class TextSource : public OfferSource {
 public:
  TextSource(ClipFormat format, std::string text) : format_(format), text_(std::move(text)) {}
  // Records every requested format before checking it, so a test can see what a target asked for
  // even when the answer is nullopt; only the format given at construction is rendered.
  std::optional<RenderedData> render(ClipFormat requested) override {
    // Every member locks mu_, so the recorded formats and count can be read by the test while the
    // desktop calls render or delivered.
    std::lock_guard lock(mu_);
    requested_.push_back(requested);
    if (requested != format_) return std::nullopt;
    return RenderedData{format_, bytes(text_)};
  }
  // Counts each delivery notice whatever its format.
  void delivered(ClipFormat) override {
    std::lock_guard lock(mu_);
    ++delivered_;
  }
  // Returns a copy taken under the lock, not a reference into the live list.
  std::vector<ClipFormat> requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }
  int delivered_count() {
    std::lock_guard lock(mu_);
    return delivered_;
  }

 private:
  std::mutex mu_;
  ClipFormat format_;
  std::string text_;
  std::vector<ClipFormat> requested_;
  int delivered_ = 0;
};

// Two windows, with the editor in front; the editor accepts pastes of png and text, which the
// paste test below relies on when only text is on offer.
struct SimFixture : ::testing::Test {
  std::shared_ptr<SimDesktop> sim = SimDesktop::create();
  Desktop d = sim->desktop();
  SimFixture() {
    sim->add_window(0x100, 70, "editor").paste_formats = {sim->formats.png, sim->formats.text};
    sim->add_window(0x200, 71, "other");
    sim->set_foreground(0x100);
  }
};

// Trace: typing "hé😀", then shift+enter adds a newline, "xy" then backspace removes the y, leaving
// "hé😀\nx" in the foreground editor and nothing in the other window.
TEST_F(SimFixture, KeysLandInTheForegroundWindow) {
  auto r = d.keyboard->send(type_units(u"h\u00e9\U0001F600"));
  EXPECT_EQ(r.accepted, 8u);
  d.keyboard->send(chord({vk::shift, vk::enter}));
  d.keyboard->send(type_units(u"xy"));
  d.keyboard->send(chord({vk::back}));
  EXPECT_EQ(sim->window(0x100).text, "hé😀\nx");
  EXPECT_EQ(sim->window(0x200).text, "");
  EXPECT_TRUE(sim->held_keys().empty());
}

// The scripted result lets 2 of the chord's 4 events through and then fails with code 3: shift and
// enter are pressed, enter's press already typed the newline, and neither is released. The next
// script, 0 with no error, refuses a whole batch without giving a reason.
TEST_F(SimFixture, ScriptedBatchIsCutShortAndLeavesKeysDown) {
  sim->script_send({2, DesktopError{DesktopError::Kind::Gone, 3, "XTestFakeKeyEvent"}});
  auto r = d.keyboard->send(chord({vk::shift, vk::enter}));
  EXPECT_EQ(r.accepted, 2u);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, 3u);
  EXPECT_EQ(sim->held_keys(), (std::set<std::uint16_t>{vk::enter, vk::shift}));
  EXPECT_EQ(sim->window(0x100).text, "\n");
  sim->script_send({0, std::nullopt});
  r = d.keyboard->send(type_units(u"a"));
  EXPECT_EQ(r.accepted, 0u);
  EXPECT_FALSE(r.error);  // refused without a reason
}

TEST_F(SimFixture, PasteTargetFetchesFromTheOfferNowOrLater) {
  auto source = std::make_shared<TextSource>(sim->formats.text, "你好，world");
  auto offer = d.clipboard->create_offer(source);
  ASSERT_TRUE(offer);
  ClipFormat text = sim->formats.text;
  auto a = offer.value()->announce(std::span(&text, 1));
  EXPECT_FALSE(a.failed);
  EXPECT_EQ(sim->clipboard_owner(), "sorvane-offer");
  EXPECT_TRUE(source->requested().empty());  // nothing is rendered before a target asks

  // The editor's paste waits 30 ms of the desktop's clock: after 29 ms nothing has been rendered,
  // and the 30th millisecond makes the target fetch the text once and paste it.
  sim->window(0x100).paste_delay = 30ms;
  d.keyboard->send(chord({vk::control, vk::key_v}));
  EXPECT_EQ(sim->window(0x100).text, "");
  d.clock->sleep_for(29ms);
  EXPECT_TRUE(source->requested().empty());
  d.clock->sleep_for(1ms);
  EXPECT_EQ(sim->window(0x100).text, "你好，world");
  // The picture format is not on offer, so the target only asks for the text.
  EXPECT_EQ(source->requested(), std::vector<ClipFormat>{text});
  EXPECT_EQ(source->delivered_count(), 1);

  // Withdrawing after the paste reports Took and leaves the clipboard without an owner.
  Withdrawal w = offer.value()->withdraw();
  EXPECT_EQ(w.kind, Withdrawal::Kind::Took);
  EXPECT_EQ(sim->clipboard_owner(), "");
}

// With a manager that fetches text, announcing alone delivers the content once, before any paste.
// A later external copy changes the owner, so the withdrawal reports NotOurs and leaves the other
// owner in place.
TEST_F(SimFixture, ClipboardManagerFetchesAtOnceAndAnotherOwnerMakesTheOfferNotOurs) {
  sim->manager_fetches = {sim->formats.text};
  auto source = std::make_shared<TextSource>(sim->formats.text, "secret words");
  auto offer = std::move(d.clipboard->create_offer(source)).value();
  ClipFormat text = sim->formats.text;
  offer->announce(std::span(&text, 1));
  EXPECT_EQ(source->delivered_count(), 1);
  ASSERT_EQ(sim->manager_history().size(), 1u);
  EXPECT_EQ(sim->manager_history()[0].bytes, bytes("secret words"));

  sim->external_copy("keepassxc", {{text, bytes("pw")}});
  Withdrawal w = offer->withdraw();
  EXPECT_EQ(w.kind, Withdrawal::Kind::NotOurs);
  EXPECT_TRUE(w.taken_by_other);
  EXPECT_EQ(sim->clipboard_owner(), "keepassxc");
}

// The PIXMAP format is marked non-byte, so capture leaves it out and lists it in skipped while
// keeping the text and HTML in order; missing returns the asked-for formats the clipboard lacks.
TEST_F(SimFixture, CaptureSkipsHandlesAndTheWriterCanFailPartway) {
  ClipFormat html = sim->add_format("text/html");
  ClipFormat pixmap = sim->add_format("PIXMAP", 0, /*non_byte=*/true);
  sim->external_copy("gedit", {{sim->formats.text, bytes("X")}, {pixmap, bytes("1234")},
                               {html, bytes("<b>X</b>")}});
  auto cap = d.clipboard->capture();
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap.value().entries,
            (std::vector<ClipboardEntry>{{sim->formats.text, bytes("X")}, {html, bytes("<b>X</b>")}}));
  EXPECT_EQ(cap.value().skipped, std::vector<ClipFormat>{pixmap});
  EXPECT_EQ(d.clipboard->missing(std::vector<ClipFormat>{html, sim->formats.png}),
            std::vector<ClipFormat>{sim->formats.png});

  // The scripted failure lets the first entry through and fails the second, leaving only the text;
  // the next write succeeds, so the failure is used once.
  sim->write_failure = {{1, DesktopError{DesktopError::Kind::System, 0, "XSetSelectionOwner"}}};
  auto w = d.clipboard->write(cap.value().entries);
  EXPECT_TRUE(w.is_err());
  EXPECT_EQ(sim->clipboard_entries(), (std::vector<ClipboardEntry>{{sim->formats.text, bytes("X")}}));
  EXPECT_TRUE(d.clipboard->write(cap.value().entries).is_ok());
  EXPECT_EQ(sim->clipboard_entries(), cap.value().entries);
  EXPECT_EQ(sim->clipboard_owner(), "sorvane");
}

// The read-back reports the foreground window's element id and text; moving the foreground changes
// both, and an unreadable value gives nullopt rather than an empty text.
TEST_F(SimFixture, ReadBackSeesTheWindowsTextAndFollowsTheFocus) {
  d.keyboard->send(type_units(u"hello"));
  EXPECT_EQ(d.accessibility->focused_value(), (FocusedValue{"element-1", "hello"}));
  sim->window(0x200).element_id = "element-2";
  sim->set_foreground(0x200);
  EXPECT_EQ(d.accessibility->focused_value(), (FocusedValue{"element-2", ""}));
  sim->window(0x200).value_readable = false;
  EXPECT_EQ(d.accessibility->focused_value(), std::nullopt);
}

// With no backend installed, every part of the desktop exists but answers NotImplemented, and the
// foreground window is 0.
TEST(ProcessDesktop, AnswersNotImplementedUntilABackendIsInstalled) {
  Desktop none = current_desktop();
  ASSERT_TRUE(none.keyboard && none.windows && none.clipboard && none.accessibility && none.images);
  KeyEvent e{KeyEvent::Kind::UnicodeDown, u'a'};
  auto r = none.keyboard->send(std::span(&e, 1));
  EXPECT_EQ(r.accepted, 0u);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, DesktopError::Kind::NotImplemented);
  EXPECT_EQ(none.windows->foreground(), 0u);
  EXPECT_EQ(none.clipboard->capture().error().kind, DesktopError::Kind::NotImplemented);

  auto sim = SimDesktop::create();
  {
    // ScopedDesktop installs the simulated desktop only for this block; after it the process
    // desktop answers 0 again.
    testing::ScopedDesktop scoped(sim->desktop());
    sim->add_window(0x100, 70, "editor");
    sim->set_foreground(0x100);
    EXPECT_EQ(current_desktop().windows->foreground(), 0x100u);
  }
  EXPECT_EQ(current_desktop().windows->foreground(), 0u);
}

}  // namespace
}  // namespace sorvane::platform
