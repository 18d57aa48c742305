// InjectError's display texts and the key-up recovery after a partly delivered batch.
#include <gtest/gtest.h>

#include "inject/outcome.hpp"
#include "support/forensic_capture.hpp"
#include "support/sim_desktop.hpp"

namespace sorvane::inject {
namespace {

using platform::KeyEvent;
namespace vk = platform::vk;

// Pins the display text of each InjectError constructor, how inject_error_from maps DesktopError
// kinds onto InjectError, and how UTF-16 text and key steps expand into KeyEvent lists. It also
// covers how release_keys_left_down sends key-ups for keys that a partly accepted batch left
// pressed. The last test builds a fresh SimDesktop and ForensicCapture for each row, so one row's
// batches and log lines never leak into the next.
TEST(InjectError, DisplayTexts) {
  EXPECT_EQ(InjectError::sendinput_rejected().display(), "SendInput rejected by app (returned 0)");
  EXPECT_EQ(InjectError::platform_error(3).display(), "X11 error: 3");
  // The call's code is printed as eight zero-padded hex digits, so 0x5 shows as 0x00000005.
  EXPECT_EQ(InjectError::call_failed("XSetSelectionOwner", 0x5).display(),
            "X11 XSetSelectionOwner failed: hr=0x00000005");
  EXPECT_EQ(InjectError::call_failed("OpenClipboard", 0x80070005).display(),
            "X11 OpenClipboard failed: hr=0x80070005");
  EXPECT_EQ(InjectError::not_implemented("keystrokes").display(),
            "not implemented on this platform: keystrokes");
  EXPECT_EQ(InjectError::native_failure("spare keycode pool empty").display(),
            "native operation failed: spare keycode pool empty");
  EXPECT_EQ(InjectError::target_changed("xterm").display(),
            "verified target changed before input: xterm");
  EXPECT_EQ(InjectError::submission_uncertain("no answer").display(),
            "input submission uncertain: no answer");
}

TEST(InjectError, FromDesktopErrors) {
  using K = platform::DesktopError::Kind;
  // NotImplemented keeps its text. Gone keeps the code but drops the call name. System becomes a
  // native_failure with " (code N)" appended to the call name.
  EXPECT_EQ(inject_error_from({K::NotImplemented, 0, "keystrokes"}),
            InjectError::not_implemented("keystrokes"));
  EXPECT_EQ(inject_error_from({K::Gone, 3, "XTestFakeKeyEvent"}), InjectError::platform_error(3));
  EXPECT_EQ(inject_error_from({K::System, 0, "XSync"}).display(),
            "native operation failed: XSync (code 0)");
}

TEST(KeyEvents, UnitsAndSteps) {
  // 'a' is one UTF-16 unit and U+1F600 is the surrogate pair D83D DE00. That makes three units,
  // each giving a down and an up event, so six events: events[2] is the high surrogate going down
  // and events[5] the low surrogate going up.
  std::u16string units = u"a\U0001F600";  // a and one astral character: three units
  auto events = unicode_key_events(units);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0], (KeyEvent{KeyEvent::Kind::UnicodeDown, u'a'}));
  EXPECT_EQ(events[1], (KeyEvent{KeyEvent::Kind::UnicodeUp, u'a'}));
  EXPECT_EQ(events[2], (KeyEvent{KeyEvent::Kind::UnicodeDown, 0xD83D}));
  EXPECT_EQ(events[5], (KeyEvent{KeyEvent::Kind::UnicodeUp, 0xDE00}));

  // Keys are pressed in step order and released in reverse, so Shift wraps Enter.
  EXPECT_EQ(key_step_events(kShiftEnterSteps),
            (std::vector<KeyEvent>{{KeyEvent::Kind::KeyDown, vk::shift},
                                   {KeyEvent::Kind::KeyDown, vk::enter},
                                   {KeyEvent::Kind::KeyUp, vk::enter},
                                   {KeyEvent::Kind::KeyUp, vk::shift}}));
}

TEST(ReleaseKeysLeftDown, Table) {
  struct Row {
    const char* name;
    std::vector<KeyStep> steps;
    // The number of events from the batch that the keyboard queued. The total of 4 is passed
    // separately, at the call.
    std::size_t accepted;
    std::vector<KeyEvent> want_sent;  // empty: nothing sent, nothing logged
    const char* want_log;
  };
  // Two accepted Shift+Enter events are both key-downs, so both keys are released, Enter first,
  // matching the reverse press order. One accepted Ctrl+V event leaves only Control down. A key
  // pressed and released inside the accepted part needs no recovery, and zero accepted needs none
  // either.
  const Row rows[] = {
      {"Shift+Enter, two accepted",
       {std::begin(kShiftEnterSteps), std::end(kShiftEnterSteps)},
       2,
       {{KeyEvent::Kind::KeyUp, vk::enter}, {KeyEvent::Kind::KeyUp, vk::shift}},
       "[inject] line break: SendInput queued 2/4 events; released keys left down [0x0d, 0x10]: "
       "2/2 key-up(s) queued"},
      {"Ctrl+V, one accepted",
       {std::begin(kCtrlVSteps), std::end(kCtrlVSteps)},
       1,
       {{KeyEvent::Kind::KeyUp, vk::control}},
       "[inject] line break: SendInput queued 1/4 events; released keys left down [0x11]: 1/1 "
       "key-up(s) queued"},
      {"pressed and released within the accepted part",
       {{vk::enter, false}, {vk::enter, true}, {vk::shift, false}},
       2,
       {},
       nullptr},
      {"nothing accepted", {std::begin(kCtrlVSteps), std::end(kCtrlVSteps)}, 0, {}, nullptr},
  };
  for (const Row& r : rows) {
    auto sim = testing::SimDesktop::create();
    testing::ForensicCapture log;
    // "line break" becomes the log's context prefix, and 4 becomes the "/4" total in the log line.
    release_keys_left_down(*sim->desktop().keyboard, "line break", r.steps, 4, r.accepted);
    auto batches = sim->batches();
    if (r.want_sent.empty()) {
      EXPECT_TRUE(batches.empty()) << r.name;
      EXPECT_TRUE(log.lines().empty()) << r.name;
      continue;
    }
    // All recovery key-ups go out together as one batch.
    ASSERT_EQ(batches.size(), 1u) << r.name;
    EXPECT_EQ(batches[0], r.want_sent) << r.name;
    EXPECT_EQ(log.lines(), std::vector<std::string>{r.want_log}) << r.name;
  }
}

}  // namespace
}  // namespace sorvane::inject
