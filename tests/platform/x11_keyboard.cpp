// XTest keystrokes against real X clients: the GTK target app's text view and xterm running cat
// must receive exactly the text typed, with CapsLock on and off, also when the pool of spare
// keycodes is tiny and bindings must be replaced; every spare keycode is cleared at close.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/x11_keyboard.hpp"
#include "platform/linux/x11_windows.hpp"
#include "support/x11_peers.hpp"
#include "util/text.hpp"

namespace sorvane::platform::linux_backend {
namespace {

using namespace std::chrono_literals;
using testing::run_capture;
using testing::TargetApp;
using testing::wait_until;
using testing::XtermCat;
using Kind = XKeyAction::Kind;

// X keysyms of the named keys used here.
constexpr std::uint32_t XK_BackSpace = 0xff08;
constexpr std::uint32_t XK_Return = 0xff0d;
constexpr std::uint32_t XK_Shift_L = 0xffe1;

const std::string kSample = "h\xC3\xA9llo\nw\xC3\xB6rld \xE2\x9C\x93\xF0\x9F\x98\x80 \xE4\xBD\xA0\xE5\xA5\xBD";

// One batch per line and one per line break (Shift+Return), as keystroke typing sends them.
std::vector<std::vector<XKeyAction>> batches_for(const std::string& text) {
  std::vector<std::vector<XKeyAction>> out;
  std::vector<XKeyAction> line;
  auto line_break = [&] {
    if (!line.empty()) {
      out.push_back(std::move(line));
      line.clear();
    }
    out.push_back({{Kind::SymDown, XK_Shift_L}, {Kind::SymDown, XK_Return},
                   {Kind::SymUp, XK_Return}, {Kind::SymUp, XK_Shift_L}});
  };
  for (char32_t cp : util::decode_utf8(text)) {
    if (cp == U'\n') {
      line_break();
    } else {
      line.push_back({Kind::CharDown, static_cast<std::uint32_t>(cp)});
      line.push_back({Kind::CharUp, static_cast<std::uint32_t>(cp)});
    }
  }
  if (!line.empty()) {
    out.push_back(std::move(line));
  }
  return out;
}

void type_text(X11Keyboard& kb, const std::string& text) {
  for (const auto& batch : batches_for(text)) {
    auto r = kb.send(batch);
    ASSERT_FALSE(r.error.has_value()) << *r.error;
    ASSERT_EQ(r.accepted, batch.size());
  }
}

bool caps_lock_on() {
  return run_capture("xset q").find("Caps Lock:   on") != std::string::npos;
}

void set_caps_lock(bool on) {
  if (caps_lock_on() != on) {
    run_capture("xdotool key Caps_Lock");
  }
  ASSERT_TRUE(wait_until([&] { return caps_lock_on() == on; }, 2000ms));
}

std::unique_ptr<X11Keyboard> open_keyboard(X11KeyboardTuning tuning = {}) {
  auto kb = X11Keyboard::open(tuning);
  if (kb.is_err()) {
    throw std::runtime_error(kb.error().text);
  }
  return std::move(kb).value();
}

std::unique_ptr<X11Windows> open_windows() {
  auto w = X11Windows::open();
  if (w.is_err()) {
    throw std::runtime_error(w.error().text);
  }
  return std::move(w).value();
}

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

class X11Typing : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { set_caps_lock(GetParam()); }
  void TearDown() override { set_caps_lock(false); }
};

TEST_P(X11Typing, SampleLandsExactlyInTheGtkTextViewTwentyTimes) {
  auto windows = open_windows();
  auto kb = open_keyboard();
  TargetApp target("Sorvane typing target");
  ASSERT_TRUE(windows->activate(target.window(), 2000ms).value());
  for (int i = 0; i < 20; ++i) {
    type_text(*kb, kSample + "\n");
  }
  std::string expected = repeated(kSample + "\n", 20);
  EXPECT_TRUE(wait_until([&] { return target.view_text() == expected; }, 10000ms));
  EXPECT_EQ(target.view_text(), expected);
  EXPECT_EQ(caps_lock_on(), GetParam()) << "the CapsLock state was not restored";
}

TEST_P(X11Typing, SampleLandsExactlyInXtermRunningCatTwentyTimes) {
  auto windows = open_windows();
  auto kb = open_keyboard();
  XtermCat xterm("Sorvane typing xterm");
  ASSERT_TRUE(windows->activate(xterm.window(), 2000ms).value());
  for (int i = 0; i < 20; ++i) {
    type_text(*kb, kSample + "\n");
  }
  std::string expected = repeated(kSample + "\n", 20);
  EXPECT_TRUE(wait_until([&] { return xterm.output() == expected; }, 10000ms));
  EXPECT_EQ(xterm.output(), expected);
  EXPECT_EQ(caps_lock_on(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(CapsLock, X11Typing, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CapsOn" : "CapsOff"; });

// GTK reads its events late when it is busy (the first CJK glyphs load fonts); a binding replaced
// before it read the key turns that key into the new character.
TEST(X11Keyboard, ATinySparePoolReplacesBindingsWithoutMixingCharactersUp) {
  auto windows = open_windows();
  X11KeyboardTuning tuning;
  tuning.max_spare = 2;
  tuning.min_rebind_age = std::chrono::milliseconds(0);  // only the ping keeps the order
  auto kb = open_keyboard(tuning);
  ASSERT_EQ(kb->spare_count(), 2u);
  TargetApp target("Sorvane pool target");
  ASSERT_TRUE(windows->activate(target.window(), 2000ms).value());
  // Twelve characters off the map, each pair repeated: bindings are replaced again and again.
  const std::string text = "\xE4\xB8\x80\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B\xE4\xBA\x94"
                           "\xE5\x85\xAD\xE4\xB8\x83\xE5\x85\xAB\xE4\xB9\x9D\xE5\x8D\x81\xC3\xA9\xC3\xA9"
                           "\xE2\x82\xAC";
  type_text(*kb, text);
  EXPECT_TRUE(wait_until([&] { return target.view_text() == text; }, 5000ms));
  EXPECT_EQ(target.view_text(), text);
  EXPECT_GE(kb->remap_count(), 12u);
}

TEST(X11Keyboard, EverySpareKeycodeIsClearedAtClose) {
  const std::string before = run_capture("xmodmap -pke");
  ASSERT_FALSE(before.empty());
  {
    auto kb = open_keyboard();
    TargetApp target("Sorvane clear target");
    auto windows = open_windows();
    ASSERT_TRUE(windows->activate(target.window(), 2000ms).value());
    type_text(*kb, "\xE4\xBD\xA0\xE5\xA5\xBD\xC3\xA9");
    EXPECT_GE(kb->remap_count(), 3u);
    EXPECT_NE(run_capture("xmodmap -pke"), before);
  }
  EXPECT_EQ(run_capture("xmodmap -pke"), before);
}

TEST(X11Keyboard, NamedKeysUseTheirOwnKeys) {
  auto windows = open_windows();
  auto kb = open_keyboard();
  TargetApp target("Sorvane named keys target");
  ASSERT_TRUE(windows->activate(target.window(), 2000ms).value());
  // "abc", BackSpace, Tab, "x": the backspace takes the c back.
  std::vector<XKeyAction> keys;
  for (char c : std::string("abc")) {
    keys.push_back({Kind::CharDown, static_cast<std::uint32_t>(c)});
    keys.push_back({Kind::CharUp, static_cast<std::uint32_t>(c)});
  }
  keys.push_back({Kind::SymDown, XK_BackSpace});
  keys.push_back({Kind::SymUp, XK_BackSpace});
  keys.push_back({Kind::CharDown, U'\t'});
  keys.push_back({Kind::CharUp, U'\t'});
  keys.push_back({Kind::CharDown, U'X'});
  keys.push_back({Kind::CharUp, U'X'});
  auto r = kb->send(keys);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.accepted, keys.size());
  EXPECT_TRUE(wait_until([&] { return target.view_text() == "ab\tX"; }, 5000ms));
  EXPECT_EQ(target.view_text(), "ab\tX");
}

}  // namespace
}  // namespace sorvane::platform::linux_backend
