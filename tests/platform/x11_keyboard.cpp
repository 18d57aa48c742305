// XTest keystrokes against real X clients: keystroke typing (the inject path's route) puts the
// text exactly into the GTK target app's text view and into xterm running cat, with CapsLock on
// and off; the spare-keycode pool keeps characters apart also when it is tiny and bindings must
// be replaced; every spare keycode is cleared at close and at process exit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "focus/gui_focus.hpp"
#include "inject/inject_text.hpp"
#include "inject/outcome.hpp"
#include "inject/typing.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_keyboard.hpp"
#include "platform/linux/x11_windows.hpp"
#include "support/child_process.hpp"
#include "support/sim_desktop.hpp"
#include "support/x11_peers.hpp"
#include "util/text.hpp"

// After the project's headers: Xlib defines macros (Status, None) that clash with their names.
#include <X11/Xlib.h>

namespace sorvane::platform::linux_backend {
namespace {

using namespace std::chrono_literals;
using testing::run_capture;
using testing::TargetApp;
using testing::wait_until;
using testing::XtermCat;
using Kind = XKeyAction::Kind;

const std::string kSample =
    "h\xC3\xA9llo\nw\xC3\xB6rld \xE2\x9C\x93\xF0\x9F\x98\x80 \xE4\xBD\xA0\xE5\xA5\xBD";

// The engine's own actions, for the tests of the spare-keycode pool.
void type_chars(X11Keyboard& kb, const std::string& text) {
  std::vector<XKeyAction> actions;
  for (char32_t cp : util::decode_utf8(text)) {
    actions.push_back({Kind::CharDown, static_cast<std::uint32_t>(cp)});
    actions.push_back({Kind::CharUp, static_cast<std::uint32_t>(cp)});
  }
  auto r = kb.send(actions);
  ASSERT_FALSE(r.error.has_value()) << r.error->text;
  ASSERT_EQ(r.accepted, actions.size());
}

bool caps_lock_on() {
  return run_capture("xset q").find("Caps Lock:   on") != std::string::npos;
}

void set_caps_lock(bool on) {
  if (caps_lock_on() != on) {
    run_capture("xdotool key Caps_Lock");
  }
  ASSERT_TRUE(wait_until([&] { return caps_lock_on() == on; }, 30000ms));
}

std::shared_ptr<Keyboard> keyboard_facet() {
  auto kb = make_x11_keyboard();
  if (kb.is_err()) {
    throw std::runtime_error(describe(kb.error()));
  }
  return std::move(kb).value();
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

// One injection by keystrokes as the inject path runs it on the installed desktop: the target
// is brought forward (verified), its focus is judged, then the text is typed line by line.
void inject_by_keystrokes(std::uint64_t window, const std::string& app, const std::string& text) {
  ASSERT_TRUE(inject::set_foreground_window(window));
  ASSERT_NE(focus::classify_gui_focus(), focus::GuiFocusState::NotInput);
  auto outcome = inject::type_text_sendinput(text, app);
  ASSERT_TRUE(outcome.ok) << outcome.detail.value_or("");
}

testing::ScopedDesktop x11_desktop() {
  Desktop d;
  d.windows = make_x11_windows().value();
  d.keyboard = keyboard_facet();
  return testing::ScopedDesktop(std::move(d));
}

TEST_P(X11Typing, SampleLandsExactlyInTheGtkTextViewTwentyTimes) {
  auto desktop = x11_desktop();
  TargetApp target("Sorvane typing target");
  for (int i = 0; i < 20; ++i) {
    inject_by_keystrokes(target.window(), "sorvane_target_app", kSample + "\n");
  }
  std::string expected = repeated(kSample + "\n", 20);
  EXPECT_TRUE(wait_until([&] { return target.view_text() == expected; }, 60000ms));
  EXPECT_EQ(target.view_text(), expected);
  EXPECT_EQ(caps_lock_on(), GetParam()) << "the CapsLock state was not restored";
}

TEST_P(X11Typing, SampleLandsExactlyInXtermRunningCatTwentyTimes) {
  auto desktop = x11_desktop();
  XtermCat xterm("Sorvane typing xterm");
  for (int i = 0; i < 20; ++i) {
    inject_by_keystrokes(xterm.window(), "xterm", kSample + "\n");
  }
  std::string expected = repeated(kSample + "\n", 20);
  EXPECT_TRUE(wait_until([&] { return xterm.output() == expected; }, 60000ms));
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
  ASSERT_TRUE(windows->activate(target.window(), 30000ms).value());
  // Twelve characters off the map, each pair repeated: bindings are replaced again and again.
  const std::string text =
      "\xE4\xB8\x80\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B\xE4\xBA\x94"
      "\xE5\x85\xAD\xE4\xB8\x83\xE5\x85\xAB\xE4\xB9\x9D\xE5\x8D\x81\xC3\xA9\xC3\xA9"
      "\xE2\x82\xAC";
  type_chars(*kb, text);
  EXPECT_TRUE(wait_until([&] { return target.view_text() == text; }, 30000ms));
  EXPECT_EQ(target.view_text(), text);
  EXPECT_GE(kb->remap_count(), 12u);
}

// The keys of the server's core keyboard that are down now, by keycode.
std::vector<int> keys_down() {
  std::vector<int> down;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return down;
  char map[32] = {0};
  XQueryKeymap(d, map);
  for (int code = 0; code < 256; ++code) {
    if ((map[code / 8] >> (code % 8)) & 1) down.push_back(code);
  }
  XCloseDisplay(d);
  return down;
}

// A batch that stops half way (a second character needs a spare keycode while the only one is
// held down) releases what it pressed: a key left down would repeat in the target.
TEST(X11Keyboard, ABatchThatStopsReleasesEveryKeyItPressed) {
  auto windows = open_windows();
  X11KeyboardTuning tuning;
  tuning.max_spare = 1;
  auto kb = open_keyboard(tuning);
  TargetApp target("Sorvane stuck key target");
  ASSERT_TRUE(windows->activate(target.window(), 30000ms).value());
  const std::vector<XKeyAction> actions = {{Kind::CharDown, 'A'},     {Kind::CharDown, 0x4F60},
                                           {Kind::CharDown, 0x597D},  {Kind::CharUp, 0x597D},
                                           {Kind::CharUp, 0x4F60},    {Kind::CharUp, 'A'}};
  auto r = kb->send(actions);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.accepted, 2u);
  EXPECT_TRUE(keys_down().empty()) << "a key was left down";
  // The next batch types normally.
  type_chars(*kb, "ok");
  EXPECT_TRUE(wait_until([&] { return target.view_text().size() >= 5; }, 30000ms));
  EXPECT_TRUE(keys_down().empty());
}

// Text ahead is bound in rounds: a long text of distinct characters off the map needs far fewer
// waits than characters, and still arrives exactly.
TEST(X11Keyboard, RemapsForTheTextAheadGoInRoundsAndKeepTheOrder) {
  auto windows = open_windows();
  auto kb = open_keyboard();
  TargetApp target("Sorvane rounds target");
  ASSERT_TRUE(windows->activate(target.window(), 30000ms).value());
  std::string text;
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 120; ++cp) {
    text += util::encode_utf8(cp);
    if (cp % 7 == 0) text += util::encode_utf8(0x4E00 + (cp * 13) % 120);  // some repeats
  }
  type_chars(*kb, text);
  EXPECT_TRUE(wait_until([&] { return target.view_text() == text; }, 60000ms));
  EXPECT_EQ(target.view_text(), text);
  EXPECT_GE(kb->remap_count(), 120u);
}

TEST(X11Keyboard, EverySpareKeycodeIsClearedAtClose) {
  const std::string before = run_capture("xmodmap -pke");
  ASSERT_FALSE(before.empty());
  {
    auto kb = open_keyboard();
    TargetApp target("Sorvane clear target");
    auto windows = open_windows();
    ASSERT_TRUE(windows->activate(target.window(), 30000ms).value());
    type_chars(*kb, "\xE4\xBD\xA0\xE5\xA5\xBD\xC3\xA9");
    EXPECT_GE(kb->remap_count(), 3u);
    EXPECT_NE(run_capture("xmodmap -pke"), before);
  }
  EXPECT_EQ(run_capture("xmodmap -pke"), before);
}

TEST(X11Keyboard, TheInstalledKeyboardClearsItsSpareKeycodesAtProcessExit) {
  const std::string before = run_capture("xmodmap -pke");
  ASSERT_FALSE(before.empty());
  // The installed desktop is never destroyed: the process's exit must clear the bindings.
  auto child = testing::run_in_child([&] {
    auto kb = make_x11_keyboard();
    if (kb.is_err()) {
      return 2;
    }
    install_desktop(Desktop{nullptr, nullptr, kb.value(), nullptr, nullptr, nullptr});
    auto keys = inject::unicode_key_events(u"\u4F60\u597D");
    if (current_desktop().keyboard->send(keys).accepted != keys.size()) {
      return 3;
    }
    if (run_capture("xmodmap -pke") == before) {
      return 4;  // nothing was bound
    }
    std::exit(0);
  });
  EXPECT_EQ(child.exit_code, 0) << child.stderr_text;
  EXPECT_EQ(run_capture("xmodmap -pke"), before);
}

TEST(X11Keyboard, VirtualKeysUseTheirOwnKeys) {
  auto windows = open_windows();
  auto kb = keyboard_facet();
  TargetApp target("Sorvane named keys target");
  ASSERT_TRUE(windows->activate(target.window(), 30000ms).value());
  // "abc", Backspace, a tab character, "X" and an Enter: the backspace takes the c back.
  std::vector<KeyEvent> keys = inject::unicode_key_events(u"abc");
  keys.push_back({KeyEvent::Kind::KeyDown, vk::back});
  keys.push_back({KeyEvent::Kind::KeyUp, vk::back});
  for (const auto& e : inject::unicode_key_events(u"\tX")) {
    keys.push_back(e);
  }
  for (const auto& e : inject::key_step_events(inject::kEnterSteps)) {
    keys.push_back(e);
  }
  auto r = kb->send(keys);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.accepted, keys.size());
  EXPECT_TRUE(wait_until([&] { return target.view_text() == "ab\tX\n"; }, 30000ms));
  EXPECT_EQ(target.view_text(), "ab\tX\n");
}

TEST(X11Keyboard, AnUnknownVirtualKeyStopsTheBatchThere) {
  auto windows = open_windows();
  auto kb = keyboard_facet();
  TargetApp target("Sorvane unknown key target");
  ASSERT_TRUE(windows->activate(target.window(), 30000ms).value());
  std::vector<KeyEvent> keys = inject::unicode_key_events(u"ok");
  keys.push_back({KeyEvent::Kind::KeyDown, 0xFF});
  keys.push_back({KeyEvent::Kind::KeyUp, 0xFF});
  auto r = kb->send(keys);
  EXPECT_EQ(r.accepted, 4u);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->kind, DesktopError::Kind::System);
  EXPECT_TRUE(wait_until([&] { return target.view_text() == "ok"; }, 30000ms));
}

}  // namespace
}  // namespace sorvane::platform::linux_backend
