// The X11 clipboard and AT-SPI accessibility facets through the desktop interface, against real
// X clients: what the injection code sees of an offer, a withdrawal and the restore, and what the
// focus probe, the read-back and the caret placement get from a GTK entry.
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "platform/clipboard.hpp"
#include "platform/linux/atspi_accessibility.hpp"
#include "platform/linux/x11_clipboard_facet.hpp"
#include "support/test_env.hpp"
#include "x11_peers.hpp"

namespace sorvane::platform::linux_backend {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::ScopedEnv;
using sorvane::testing::TempDir;
using sorvane::testing::write_all;
using sorvane::testing::x11::Child;
using sorvane::testing::x11::EnvChanges;
using sorvane::testing::x11::eventually;
using sorvane::testing::x11::run;
using sorvane::testing::x11::xclip_read;

// The injection code's side of an offer: serves fixed entries and records deliveries.
class FixedSource final : public OfferSource {
 public:
  explicit FixedSource(std::vector<ClipboardEntry> entries) : entries_(std::move(entries)) {}
  std::optional<RenderedData> render(ClipFormat requested) override {
    for (const auto& e : entries_)
      if (e.format == requested) return RenderedData{requested, e.bytes};
    return std::nullopt;
  }
  void delivered(ClipFormat requested) override {
    std::lock_guard lock(mu_);
    delivered_.push_back(requested);
  }
  std::vector<ClipFormat> deliveries() {
    std::lock_guard lock(mu_);
    return delivered_;
  }

 private:
  std::vector<ClipboardEntry> entries_;
  std::mutex mu_;
  std::vector<ClipFormat> delivered_;
};

std::shared_ptr<Clipboard> clipboard_facet() {
  auto made = make_x11_clipboard();
  EXPECT_TRUE(made.is_ok());
  return made.is_ok() ? made.value() : nullptr;
}

std::unique_ptr<Child> own(const TempDir& dir, const std::string& target, const std::string& bytes) {
  write_all(dir / "own", bytes);
  auto owner = std::make_unique<Child>(
      std::vector<std::string>{SORVANE_CLIP_PEER, "own", target, (dir / "own").string()});
  EXPECT_EQ(owner->line(30s), "owned");
  return owner;
}

TEST(X11ClipboardFacet, OfferWithdrawAndRestoreAsTheInjectionCodeSeesThem) {
  auto clip = clipboard_facet();
  ASSERT_TRUE(clip);
  TempDir dir;
  auto owner = own(dir, "UTF8_STRING", "earlier");
  auto snapshot = clip->capture();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot.value().entries.size(), 1u);

  const auto formats = clip->formats();
  auto source = std::make_shared<FixedSource>(
      std::vector<ClipboardEntry>{clip->text_entry("你好，world")});
  auto offer = clip->create_offer(source);
  ASSERT_TRUE(offer);
  std::vector<ClipFormat> announced{formats.text};
  auto announcement = offer.value()->announce(announced);
  EXPECT_FALSE(announcement.failed);
  EXPECT_TRUE(announcement.marks_not_set.empty());
  std::vector<ClipFormat> asked{formats.text, formats.png};
  EXPECT_EQ(clip->missing(asked), std::vector<ClipFormat>{formats.png});
  EXPECT_TRUE(source->deliveries().empty());

  EXPECT_EQ(xclip_read("UTF8_STRING"), "你好，world");
  EXPECT_EQ(xclip_read("x-kde-passwordManagerHint"), "secret");
  EXPECT_EQ(source->deliveries(), std::vector<ClipFormat>{formats.text});

  auto withdrawal = offer.value()->withdraw();
  EXPECT_EQ(withdrawal.kind, Withdrawal::Kind::Took);
  EXPECT_FALSE(withdrawal.taken_by_other);
  EXPECT_EQ(clip->missing(announced), announced);
  ASSERT_TRUE(clip->write(snapshot.value().entries));
  EXPECT_EQ(xclip_read("UTF8_STRING"), "earlier");
  EXPECT_EQ(clip->format_family(formats.text), clip->format_family(clip->capture().value().entries[0].format));
  EXPECT_EQ(clip->format_family(formats.png), 0u);
}

TEST(X11ClipboardFacet, ARestoreSkipsAClipboardTakenDuringTheHoldOnly) {
  auto clip = clipboard_facet();
  ASSERT_TRUE(clip);
  TempDir dir;
  auto owner = own(dir, "UTF8_STRING", "earlier");
  auto snapshot = clip->capture();
  ASSERT_TRUE(snapshot);
  const auto formats = clip->formats();
  std::vector<ClipFormat> announced{formats.text};

  // Taken during the hold: the withdrawal says so, and the injection code skips the restore.
  {
    auto offer = clip->create_offer(std::make_shared<FixedSource>(
        std::vector<ClipboardEntry>{clip->text_entry("dictated")}));
    ASSERT_FALSE(offer.value()->announce(announced).failed);
    auto other = own(dir, "UTF8_STRING", "copied during the hold");
    auto withdrawal = offer.value()->withdraw();
    EXPECT_EQ(withdrawal.kind, Withdrawal::Kind::NotOurs);
    EXPECT_TRUE(withdrawal.taken_by_other);
    EXPECT_EQ(xclip_read("UTF8_STRING"), "copied during the hold");
  }
  // Between the withdrawal and the restore the selection stays ours (serving nothing); an owner
  // that comes in there (a clipboard manager filling what looks empty) reacts to our own change,
  // so the restore takes the clipboard back.
  {
    auto offer = clip->create_offer(std::make_shared<FixedSource>(
        std::vector<ClipboardEntry>{clip->text_entry("dictated")}));
    ASSERT_FALSE(offer.value()->announce(announced).failed);
    EXPECT_EQ(offer.value()->withdraw().kind, Withdrawal::Kind::Took);
    EXPECT_EQ(xclip_read("UTF8_STRING"), std::nullopt) << "the withdrawn offer serves nothing";
    auto other = own(dir, "UTF8_STRING", "a manager's refill");
    ASSERT_TRUE(clip->write(snapshot.value().entries));
    EXPECT_EQ(xclip_read("UTF8_STRING"), "earlier");
  }
}

TEST(X11ClipboardFacet, PicturesAsPngAndAsBmpFile) {
  auto clip = clipboard_facet();
  ASSERT_TRUE(clip);
  const auto formats = clip->formats();
  EXPECT_EQ(formats.bitmap, 0u) << "no derived picture form on X11";
  std::vector<std::uint8_t> dib(40 + 4, 0);
  dib[0] = 40;
  dib[14] = 24;
  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', 0, 1, 2};
  auto offer = clip->create_offer(std::make_shared<FixedSource>(
      std::vector<ClipboardEntry>{{formats.png, png}, {formats.dib, dib}}));
  std::vector<ClipFormat> announced{formats.png, formats.dib};
  ASSERT_FALSE(offer.value()->announce(announced).failed);
  EXPECT_EQ(xclip_read("image/png"), std::string(png.begin(), png.end()));
  auto bmp = xclip_read("image/bmp");
  ASSERT_TRUE(bmp);
  EXPECT_EQ(bmp->substr(0, 2), "BM");
  EXPECT_EQ(bmp->size(), dib.size() + 14);
  EXPECT_EQ(offer.value()->withdraw().kind, Withdrawal::Kind::Took);
}

// Brings the entry's window to the front and types "hello" into it; its window id, or 0.
WindowId hello_typed_into(Child& entry) {
  auto xid = entry.line_starting("window ", 60s);
  if (!xid || run({"xdotool", "windowactivate", "--sync", *xid}).first != 0 ||
      run({"xdotool", "type", "--delay", "20", "hello"}).first != 0 || !entry.line_starting("text 68656c6c6f", 30s)) {
    return 0;
  }
  return std::stoul(*xid);
}

// The facet as the program wires it, with the entry's window in front.
std::shared_ptr<Accessibility> facet_with_in_front(const Child& entry, WindowId xid) {
  const auto pid = static_cast<ProcessId>(entry.pid());
  return make_atspi_accessibility([xid, pid](WindowId w) { return w == xid ? pid : 0; }, [xid] { return xid; });
}

TEST(AtspiAccessibilityFacet, ProbeValueAndCaretOfTheForegroundEntry) {
  Child entry({SORVANE_ENTRY_PEER}, {{"NO_AT_BRIDGE", std::nullopt}});
  const WindowId xid = hello_typed_into(entry);
  ASSERT_NE(xid, 0u);
  auto a11y = facet_with_in_front(entry, xid);

  AccessibleFocus probe;
  ASSERT_TRUE(eventually(
      [&] {
        probe = a11y->focus_probe(xid);
        return probe.answered;
      },
      60s))
      << probe.note;
  EXPECT_EQ(probe.depth, 1u);
  EXPECT_EQ(probe.role, a11y::role_text);
  EXPECT_EQ(probe.state, 0u) << "enabled and editable";
  EXPECT_TRUE(probe.note.empty());

  EXPECT_EQ(a11y->focus_probe(0).note, "no foreground window");
  auto unknown = a11y->focus_probe(xid + 1);
  EXPECT_FALSE(unknown.answered);
  EXPECT_EQ(unknown.note, "AT-SPI accessible lookup failed");

  auto value = a11y->focused_value();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->value, "hello");
  EXPECT_FALSE(value->element_id.empty());

  auto caret = a11y->caret_rect();
  ASSERT_TRUE(caret);
  EXPECT_GT(caret->height, 0);
  EXPECT_GE(caret->x, caret->work_x);
  EXPECT_GE(caret->y, caret->work_y);
  EXPECT_LE(caret->x + caret->width, caret->work_x + caret->work_width);
  EXPECT_LE(caret->y + caret->height, caret->work_y + caret->work_height);
}

// An application that stopped answering sits on the bus ahead of the foreground one: the value and
// the caret still come from the foreground entry, within their limits.
TEST(AtspiAccessibilityFacet, AHungApplicationElsewhereOnTheBusCostsNeitherValueNorCaret) {
  const EnvChanges bridge_on{{"NO_AT_BRIDGE", std::nullopt}};
  Child hung({SORVANE_ENTRY_PEER}, bridge_on);
  auto hung_text = hung.line_starting("window ", 60s);
  ASSERT_TRUE(hung_text);
  const WindowId hung_xid = std::stoul(*hung_text);
  {
    // Registered on the bus before the entry below, so a search in bus order meets it first.
    auto first = make_atspi_accessibility([&](WindowId) { return static_cast<ProcessId>(hung.pid()); });
    ASSERT_TRUE(eventually([&] { return first->focus_probe(hung_xid).answered; }, 60s));
  }
  Child entry({SORVANE_ENTRY_PEER}, bridge_on);
  const WindowId xid = hello_typed_into(entry);
  ASSERT_NE(xid, 0u);
  auto a11y = facet_with_in_front(entry, xid);
  ASSERT_TRUE(eventually([&] { return a11y->focus_probe(xid).answered; }, 60s));

  ASSERT_EQ(::kill(hung.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{hung.pid()};
  auto value = a11y->focused_value();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->value, "hello");
  auto caret = a11y->caret_rect();
  ASSERT_TRUE(caret);
  EXPECT_GT(caret->height, 0);
}

// In the program GTK's loop runs the process's default main context, from which libatspi
// dispatches its connections to applications. The answers must not depend on that loop: when it
// read the reply a question's call was blocked on, the question sat out its whole limit and
// answered nothing.
TEST(AtspiAccessibilityFacet, ALoopOnTheDefaultContextCostsNoAnswer) {
  struct DefaultLoop {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread thread{[this] { g_main_loop_run(loop); }};
    ~DefaultLoop() {
      g_main_loop_quit(loop);
      thread.join();
      g_main_loop_unref(loop);
    }
  } gtk_like;
  Child entry({SORVANE_ENTRY_PEER}, {{"NO_AT_BRIDGE", std::nullopt}});
  const WindowId xid = hello_typed_into(entry);
  ASSERT_NE(xid, 0u);
  auto a11y = facet_with_in_front(entry, xid);
  ASSERT_TRUE(eventually([&] { return a11y->focus_probe(xid).answered; }, 60s));
  for (int question = 0; question < 20; ++question) {
    auto value = a11y->focused_value();
    ASSERT_TRUE(value) << "question " << question;
    EXPECT_EQ(value->value, "hello");
    ASSERT_TRUE(a11y->caret_rect()) << "question " << question;
  }
}

TEST(AtspiAccessibilityFacet, WithoutABusNothingIsAnswered) {
  ScopedEnv no_session("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sorvane-bus");
  ScopedEnv no_display("DISPLAY", std::nullopt);
  ScopedEnv no_a11y("AT_SPI_BUS_ADDRESS", std::nullopt);
  auto a11y = make_atspi_accessibility([](WindowId) { return ProcessId{4242}; });
  auto probe = a11y->focus_probe(0x400001);
  EXPECT_FALSE(probe.answered);
  EXPECT_EQ(probe.note, "AT-SPI accessible lookup failed");
  EXPECT_EQ(a11y->focused_value(), std::nullopt);
  EXPECT_EQ(a11y->caret_rect(), std::nullopt);
}

}  // namespace
}  // namespace sorvane::platform::linux_backend
