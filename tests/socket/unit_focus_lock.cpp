// The SPEAKING foreground lock: its transition table, arming, the cooldown boundary, the audio
// activity cell and the cap from SORVANE_LOCK_TIMEOUT_SECS.
#include <gtest/gtest.h>

#include <limits>

#include "socket/focus_lock.hpp"
#include "support/test_env.hpp"

namespace sorvane::socket {
namespace {

using S = FocusLockState;
// Three distinct windows shared by the tests below. Each test builds its own FocusLockState, so no
// lock or sidecar carries over from one test to the next.
const LockWindow kEditor{0x1a00005, "gedit", "notes.txt"};
const LockWindow kBrowser{0x2c00003, "firefox", "Docs"};
const LockWindow kOwn{0x3e00001, "sorvane", "Sorvane"};

// While Idle, every FocusObserved overwrites the sidecar, so the latest one wins: kBrowser
// replaces kEditor. InjectStarted locks onto whatever the sidecar holds at that moment. An
// InjectFinished that arrives while Idle changes nothing.
TEST(FocusLock, IdleFollowsTheForegroundAndInjectLocksOntoIt) {
  S s;
  foreground_lock_step(s, InjectStarted{}, 1000);
  EXPECT_EQ(s.state, S::Mode{S::Idle{}});  // nothing observed yet: no locked window
  foreground_lock_step(s, FocusObserved{kEditor}, 1000);
  foreground_lock_step(s, FocusObserved{kBrowser}, 1001);
  EXPECT_EQ(s.foreground_sidecar, kBrowser);
  foreground_lock_step(s, InjectFinished{1002}, 1002);
  EXPECT_EQ(s.state, S::Mode{S::Idle{}});
  foreground_lock_step(s, InjectStarted{}, 1003);
  EXPECT_EQ(s.state, S::Mode{S::Injecting{kBrowser}});
  EXPECT_EQ(locked_window(s), kBrowser);
}

TEST(FocusLock, SpeakingLockHoldsThroughForegroundChanges) {
  S s;
  foreground_lock_step(s, FocusObserved{kBrowser}, 0);
  // Arming goes straight to SpeakingLocked from Idle. It also rewrites the sidecar to the armed
  // window, so an earlier observation (kBrowser here) is discarded.
  arm_speaking_lock(s, kEditor.hwnd, kEditor.app, kEditor.title);
  EXPECT_EQ(s.state, S::Mode{S::SpeakingLocked{kEditor}});
  EXPECT_EQ(s.foreground_sidecar, kEditor);
  foreground_lock_step(s, FocusObserved{kOwn}, 10);
  EXPECT_EQ(s.state, S::Mode{S::SpeakingLocked{kEditor}});
  EXPECT_EQ(s.foreground_sidecar, kEditor);
  // An InjectFinished with no inject in flight does not end a SpeakingLocked state. Only a real
  // InjectStarted/InjectFinished pair moves the lock on toward Cooldown.
  foreground_lock_step(s, InjectFinished{11}, 11);
  EXPECT_EQ(s.state, S::Mode{S::SpeakingLocked{kEditor}});
  foreground_lock_step(s, InjectStarted{}, 12);
  EXPECT_EQ(s.state, S::Mode{S::Injecting{kEditor}});
  // Observing this program's own window while Injecting leaves both the target and the sidecar
  // alone. A second InjectStarted keeps the same locked window.
  foreground_lock_step(s, FocusObserved{kOwn}, 13);
  foreground_lock_step(s, InjectStarted{}, 13);
  EXPECT_EQ(s.state, S::Mode{S::Injecting{kEditor}});
  EXPECT_EQ(s.foreground_sidecar, kEditor);
}

TEST(FocusLock, CooldownBoundary) {
  S s;
  arm_speaking_lock(s, kEditor.hwnd, kEditor.app, kEditor.title);
  foreground_lock_step(s, InjectStarted{}, 5000);
  foreground_lock_step(s, InjectFinished{5000}, 5000);
  // The cooldown end comes from the InjectFinished timestamp plus 300 ms: 5000 + 300 = 5300.
  EXPECT_EQ(s.state, S::Mode{S::Cooldown{5300}});
  // t + 299: still cooling; the observation is dropped, an inject gets no window.
  foreground_lock_step(s, FocusObserved{kBrowser}, 5299);
  // During cooldown an InjectStarted does not enter Injecting, so the matching finish cannot
  // restart the cooldown either. The end stays at 5300, not 5599.
  foreground_lock_step(s, InjectStarted{}, 5299);
  foreground_lock_step(s, InjectFinished{5299}, 5299);
  EXPECT_EQ(s.state, S::Mode{S::Cooldown{5300}});
  EXPECT_EQ(s.foreground_sidecar, kEditor);
  // t + 300: idle again, and the observation counts.
  foreground_lock_step(s, FocusObserved{kBrowser}, 5300);
  EXPECT_EQ(s.state, S::Mode{S::Idle{}});
  EXPECT_EQ(s.foreground_sidecar, kBrowser);
}

TEST(FocusLock, ArmingWhileInjectingWinsOverTheFinish) {
  S s;
  arm_speaking_lock(s, kEditor.hwnd, kEditor.app, kEditor.title);
  foreground_lock_step(s, InjectStarted{}, 1);
  // Re-arming mid-inject replaces the Injecting state with a new SpeakingLocked. The later finish
  // then finds no inject in flight and does not start a cooldown.
  arm_speaking_lock(s, kBrowser.hwnd, kBrowser.app, kBrowser.title);
  EXPECT_EQ(s.state, S::Mode{S::SpeakingLocked{kBrowser}});
  foreground_lock_step(s, InjectFinished{2}, 2);
  EXPECT_EQ(s.state, S::Mode{S::SpeakingLocked{kBrowser}});
}

TEST(FocusLock, CooldownEndSaturates) {
  S s;
  arm_speaking_lock(s, 1, "a", "b");
  foreground_lock_step(s, InjectStarted{}, 0);
  const auto max = std::numeric_limits<std::int64_t>::max();
  // The end is taken from the InjectFinished payload, not the step's time of 0. Here max - 100 +
  // 300 would overflow int64, so the result is clamped to max.
  foreground_lock_step(s, InjectFinished{max - 100}, 0);
  EXPECT_EQ(s.state, S::Mode{S::Cooldown{max}});
}

TEST(FocusLock, AudioActivityCell) {
  InstantCell cell;
  EXPECT_FALSE(last_audio_activity(cell));
  Instant t{std::chrono::seconds(42)};
  touch_audio_activity(cell, t);
  EXPECT_EQ(last_audio_activity(cell), t);
  // While the cell is poisoned, reads report nothing. The touch at t + 1 s does not land either:
  // after take_over the cell still holds t.
  cell.poison();
  EXPECT_FALSE(last_audio_activity(cell));
  touch_audio_activity(cell, t + std::chrono::seconds(1));
  cell.lock().take_over();
  EXPECT_EQ(last_audio_activity(cell), t);
}

TEST(FocusLock, CapFromEnvironment) {
  // Only a plain nonzero decimal, optionally led by '+' and with no surrounding whitespace, that
  // fits in uint64 is accepted. Anything else falls back to 32. For example, 18446744073709551616
  // is one past the uint64 maximum and gives 32.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 32}, {"0", 32},  {"abc", 32},  {" 40", 32}, {"40 ", 32},
      {"-1", 32},         {"+", 32},  {"", 32},     {"18446744073709551616", 32},
      {"40", 40},         {"+40", 40}, {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& [value, want] : cases) {
    testing::ScopedEnv env("SORVANE_LOCK_TIMEOUT_SECS", value);
    EXPECT_EQ(lock_timeout_secs(), want) << value.value_or("<unset>");
  }
  Instant t{std::chrono::seconds(100)};
  {
    testing::ScopedEnv env("SORVANE_LOCK_TIMEOUT_SECS", "40");
    EXPECT_EQ(speaking_deadline_from(t), t + std::chrono::seconds(40));
  }
  testing::ScopedEnv env("SORVANE_LOCK_TIMEOUT_SECS", "18446744073709551615");
  // A cap of the uint64 maximum still yields a deadline after t instead of wrapping below it. The
  // check only bounds it from below, at a century.
  EXPECT_GT(speaking_deadline_from(t), t + std::chrono::hours(24 * 365 * 100));
}

}  // namespace
}  // namespace sorvane::socket
