// The X11 windows-and-processes backend against a real X server with openbox: the foreground
// tracker, verified activation, process and title lookups, the focus facts of an open menu, and
// windows that vanish while they are looked at.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/x11_foreground_watch.hpp"
#include "platform/linux/x11_scratch_window.hpp"
#include "platform/linux/x11_windows.hpp"
#include "support/x11_peers.hpp"

namespace sorvane::platform::linux_backend {
namespace {

using namespace std::chrono_literals;
using testing::TargetApp;
using testing::wait_until;
using testing::XtermCat;

std::unique_ptr<X11Windows> open_windows() {
  auto w = X11Windows::open();
  if (w.is_err()) {
    throw std::runtime_error(w.error().text);
  }
  return std::move(w).value();
}

std::string exe_name(X11Windows& windows, XWindowId w) {
  auto path = X11Windows::process_image_path(windows.window_pid(w));
  return path ? std::filesystem::path(*path).filename().string() : std::string();
}

TEST(X11Windows, TrackerReportsEachActivatedWindowWithItsProcessAndTitle) {
  auto windows = open_windows();
  ASSERT_TRUE(windows->has_active_window_hint());
  std::mutex mu;
  std::vector<XWindowId> seen;
  X11ForegroundWatch watch;
  ASSERT_TRUE(watch.start([&](XWindowId w) {
    std::lock_guard lock(mu);
    seen.push_back(w);
  }).is_ok());
  TargetApp target("Sorvane target A");
  XtermCat xterm("Sorvane xterm B");
  auto last_seen = [&] {
    std::lock_guard lock(mu);
    return seen.empty() ? XWindowId{0} : seen.back();
  };

  for (int round = 0; round < 3; ++round) {
    for (XWindowId w : {target.window(), xterm.window()}) {
      auto activated = windows->activate(w, 2000ms);
      ASSERT_TRUE(activated.is_ok()) << activated.error().text;
      EXPECT_TRUE(activated.value()) << "activation of 0x" << std::hex << w << " not verified";
      EXPECT_EQ(windows->foreground(), w);
      EXPECT_TRUE(wait_until([&] { return last_seen() == w; }, 2000ms))
          << "round " << round << " window 0x" << std::hex << w << " last seen 0x" << last_seen()
          << " count " << std::dec << [&] { std::lock_guard lock(mu); return seen.size(); }();
    }
  }
  watch.stop();
  {
    std::lock_guard lock(mu);
    // No 0 between two activations reached the subscriber, and no repeats.
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_NE(seen[i], 0u);
      if (i > 0) {
        EXPECT_NE(seen[i], seen[i - 1]);
      }
    }
  }

  EXPECT_EQ(windows->window_pid(target.window()), static_cast<std::uint32_t>(target.pid()));
  EXPECT_EQ(exe_name(*windows, target.window()), "sorvane_target_app");
  EXPECT_EQ(exe_name(*windows, xterm.window()), "xterm");
  EXPECT_EQ(windows->window_title(target.window()).value(), "Sorvane target A");
  EXPECT_EQ(windows->window_title(xterm.window()).value(), "Sorvane xterm B");
}

TEST(X11Windows, OpenMenuInTheForegroundIsSeenAndClosingItClearsIt) {
  auto windows = open_windows();
  TargetApp target("Sorvane target menu");
  ASSERT_TRUE(windows->activate(target.window(), 2000ms).value());

  auto before = windows->focus_facts(target.window());
  ASSERT_TRUE(before.is_ok()) << before.error().text;
  EXPECT_TRUE(before.value().focus_in_foreground);
  EXPECT_EQ(before.value().menu_window, 0u);
  EXPECT_FALSE(before.value().keyboard_grabbed);

  target.command("menu");
  ASSERT_TRUE(wait_until([&] { return target.events().find("menu-shown") != std::string::npos; },
                         5000ms));
  bool menu_seen = wait_until(
      [&] {
        auto f = windows->focus_facts(target.window());
        return f.is_ok() && f.value().menu_window != 0 && f.value().keyboard_grabbed;
      },
      3000ms);
  EXPECT_TRUE(menu_seen);

  target.command("unmenu");
  EXPECT_TRUE(wait_until(
      [&] {
        auto f = windows->focus_facts(target.window());
        return f.is_ok() && f.value().menu_window == 0 && !f.value().keyboard_grabbed;
      },
      3000ms));
}

TEST(X11Windows, AWindowThatIsGoneGivesErrorsNotACrash) {
  auto windows = open_windows();
  TargetApp target("Sorvane target gone");
  XWindowId w = target.window();
  target.kill_now();
  ASSERT_TRUE(wait_until([&] { return !windows->exists(w); }, 5000ms));

  EXPECT_TRUE(windows->window_title(w).is_err());
  EXPECT_TRUE(windows->activate(w, 200ms).is_err());
  EXPECT_TRUE(windows->focus_facts(w).is_err());
  EXPECT_EQ(windows->window_pid(w), 0u);
  EXPECT_FALSE(X11Windows::process_image_path(0).has_value());
}

TEST(X11Windows, WindowsVanishingDuringCallsNeverCrash) {
  auto windows = open_windows();
  auto scratch = X11ScratchWindows::open();
  ASSERT_TRUE(scratch.is_ok());
  std::atomic<XWindowId> current{0};
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int i = 0; i < 300; ++i) {
      XWindowId w = scratch.value()->create("Sorvane scratch");
      current = w;
      std::this_thread::sleep_for(1ms);
      scratch.value()->destroy(w);
    }
    done = true;
  });
  int calls = 0;
  int errors = 0;
  while (!done) {
    XWindowId w = current;
    if (w == 0) {
      continue;
    }
    errors += windows->window_title(w).is_err();
    errors += windows->focus_facts(w).is_err();
    errors += windows->activate(w, 5ms).is_err();
    windows->window_pid(w);
    calls += 3;
  }
  churn.join();
  EXPECT_GT(calls, 0);
  EXPECT_GT(errors, 0);  // some calls did meet a window that had just gone
  // The connection is still sound afterwards.
  TargetApp target("Sorvane target after churn");
  EXPECT_EQ(windows->window_title(target.window()).value(), "Sorvane target after churn");
}

}  // namespace
}  // namespace sorvane::platform::linux_backend
