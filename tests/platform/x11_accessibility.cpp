// The AT-SPI thread against a real GTK entry on the accessibility bus (started on demand by the
// session bus), and without any bus at all.
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/linux/atspi_access.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "support/test_env.hpp"
#include "x11_peers.hpp"

namespace sorvane::platform::linux_backend {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::ScopedEnv;
using sorvane::testing::x11::Child;
using sorvane::testing::x11::eventually;
using sorvane::testing::x11::hex;
using sorvane::testing::x11::run;

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// Parses the KEY=value lines that xdotool prints with --shell; stoi reads the digits after "KEY="
// and stops at the newline, and a missing key gives -1. A failed xdotool call gives nullopt.
std::optional<Geometry> window_geometry(const std::string& xid) {
  auto [status, out] = run({"xdotool", "getwindowgeometry", "--shell", xid});
  if (status != 0) return std::nullopt;
  Geometry g;
  auto value = [&](const std::string& key) {
    auto at = out.find(key + "=");
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + key.size() + 1));
  };
  g.x = value("X");
  g.y = value("Y");
  g.width = value("WIDTH");
  g.height = value("HEIGHT");
  return g;
}

// The session bus points at a path that does not exist and both other ways to find the
// accessibility bus are removed, so no bus can be found; each query is given 20 s, and finishing
// under 10 s shows none waited out its limit.
TEST(AtspiAccess, WithoutABusEveryAnswerIsUnknownAndQuick) {
  ScopedEnv no_session("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sorvane-bus");
  ScopedEnv no_display("DISPLAY", std::nullopt);  // the bus address can also sit on the X root
  ScopedEnv no_a11y("AT_SPI_BUS_ADDRESS", std::nullopt);
  auto access = AtspiAccess::start();
  EXPECT_FALSE(access->has_bus());
  auto before = std::chrono::steady_clock::now();
  // Limits far beyond the check below: an answer that waited one out would show.
  EXPECT_EQ(access->focus_facts(0, 20s), std::nullopt);
  EXPECT_EQ(access->focused_text(0, 20s), std::nullopt);
  EXPECT_EQ(access->caret_rect(0, 20s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

TEST(AtspiAccess, FocusProbeReadBackAndCaretOfAGtkEntry) {
  // The entry joins the accessibility bus only without NO_AT_BRIDGE.
  Child entry({SORVANE_ENTRY_PEER}, {{"NO_AT_BRIDGE", std::nullopt}});
  auto xid = entry.line_starting("window ", 60s);
  ASSERT_TRUE(xid);
  ASSERT_EQ(run({"xdotool", "windowactivate", "--sync", *xid}).first, 0);
  auto pid = static_cast<std::uint32_t>(entry.pid());

  // The bus may take a while to appear, so has_bus is given 30 s, and the focus facts are asked
  // for again until the entry answers with a text role or 60 s pass.
  auto access = AtspiAccess::start();
  ASSERT_TRUE(access->has_bus(30s));
  std::optional<A11yFocusFacts> facts;
  ASSERT_TRUE(eventually(
      [&] {
        facts = access->focus_facts(pid, 10s);
        return facts && facts->answered && facts->text_role;
      },
      60s))
      << (facts ? facts->note + " role=" + facts->role : "no answer");
  EXPECT_EQ(facts->pid, pid);
  EXPECT_TRUE(facts->editable);
  EXPECT_TRUE(facts->enabled);
  EXPECT_TRUE(facts->sensitive);
  EXPECT_FALSE(facts->read_only);
  EXPECT_FALSE(facts->top_level);

  // Another process's focus is not this one's.
  auto elsewhere = access->focus_facts(pid + 100000, 10s);
  // A pid that is not the entry's still gets an answer, but one marked as not answered.
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->answered);

  // The entry starts empty; its element id is kept to compare with the one after the paste.
  auto before = access->focused_text(pid, 10s);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->value, "");

  auto clip = X11Clipboard::start();
  ASSERT_TRUE(clip);
  const std::string text = "你好，world";
  ASSERT_TRUE(clip->offer(
      {clip->text_format()},
      [&](XFormat) -> std::optional<std::vector<std::uint8_t>> {
        return std::vector<std::uint8_t>(text.begin(), text.end());
      },
      nullptr));
  // The paste goes through the real X clipboard, and the entry prints the received text in hex,
  // which must match before the read-back is polled.
  ASSERT_EQ(run({"xdotool", "key", "--clearmodifiers", "ctrl+v"}).first, 0);
  ASSERT_EQ(entry.line_starting("text ", 30s), hex(text));
  std::optional<A11yTextValue> after;
  EXPECT_TRUE(eventually([&] {
    after = access->focused_text(pid, 10s);
    return after && after->value == text;
  })) << (after ? after->value : "no answer");
  EXPECT_EQ(after->element_id, before->element_id) << "the same element, now holding the paste";
  EXPECT_TRUE(clip->withdraw_offer().took);

  // The caret must lie inside the window's geometry and more than 10 pixels from its left edge,
  // since it stands after the pasted text.
  auto caret = access->caret_rect(pid, 10s);
  ASSERT_TRUE(caret);
  auto window = window_geometry(*xid);
  ASSERT_TRUE(window);
  EXPECT_GT(caret->height, 0);
  EXPECT_GE(caret->x, window->x);
  EXPECT_GE(caret->y, window->y);
  EXPECT_LE(caret->x + caret->width, window->x + window->width);
  EXPECT_LE(caret->y + caret->height, window->y + window->height);
  EXPECT_GT(caret->x, window->x + 10) << "the caret stands after the pasted text";

  // An application slow to answer still answers within the question's limit.
  ASSERT_EQ(::kill(entry.pid(), SIGUSR1), 0);
  // After SIGUSR1 the entry prints "busy" and its next answers come late; the caret query, given
  // 10 s, must still return the same position as before.
  ASSERT_EQ(entry.line(30s), "busy");
  auto slow = access->caret_rect(pid, 10s);
  ASSERT_TRUE(slow) << "a reply that came 1.5 s late was taken for none";
  EXPECT_EQ(slow->x, caret->x);
  EXPECT_EQ(slow->y, caret->y);
}

}  // namespace
}  // namespace sorvane::platform::linux_backend
