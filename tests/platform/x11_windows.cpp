// The X11 windows-and-processes backend against a real X server with openbox, through the
// desktop interface and the focus code that uses it: the foreground tracker, verified activation,
// process and title lookups, the focus verdict of an open menu, and windows that vanish while
// they are looked at.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "focus/foreground_tracker.hpp"
#include "focus/gui_focus.hpp"
#include "focus/window_info.hpp"
#include "platform/linux/x11_desktop.hpp"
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

std::shared_ptr<Windows> windows_facet() {
  auto w = make_x11_windows();
  if (w.is_err()) {
    throw std::runtime_error(describe(w.error()));
  }
  return std::move(w).value();
}

TEST(X11Windows, TrackerReportsEachActivatedWindowWithItsAppAndTitle) {
  auto windows = windows_facet();
  auto tracker = focus::ForegroundTracker::create(windows);
  auto [tx, rx] = util::bounded_channel<focus::WindowInfo>(focus::kForegroundChannelSize);
  tracker->subscribe(std::move(tx));

  TargetApp target("Sorvane target A");
  XtermCat xterm("Sorvane xterm B");
  const focus::WindowInfo expected_target{"sorvane_target_app", "Sorvane target A",
                                          target.window()};
  const focus::WindowInfo expected_xterm{"xterm", "Sorvane xterm B", xterm.window()};
  // What was published while the two windows came up.
  while (rx.recv_for(300ms).has_value()) {
  }

  for (int round = 0; round < 3; ++round) {
    for (const auto& expected : {expected_target, expected_xterm}) {
      auto activated = windows->activate(expected.hwnd);
      ASSERT_TRUE(activated.is_ok()) << describe(activated.error());
      EXPECT_EQ(windows->foreground(), expected.hwnd);
      auto info = rx.recv_for(30s);
      ASSERT_TRUE(info.has_value())
          << "round " << round << ": " << expected.title << " was not published";
      EXPECT_EQ(*info, expected);
    }
  }
  // Nothing else came: no transient "no window" between two activations.
  EXPECT_FALSE(rx.recv_for(300ms).has_value());
  EXPECT_EQ(windows->window_pid(target.window()), static_cast<ProcessId>(target.pid()));
}

TEST(X11Windows, OpenMenuGivesTheNotInputVerdictAndClosingItLiftsIt) {
  auto windows = windows_facet();
  TargetApp target("Sorvane target menu");
  ASSERT_TRUE(windows->activate(target.window()).is_ok());

  auto before = windows->gui_focus();
  EXPECT_TRUE(before.gui_ok);
  EXPECT_NE(before.focus, 0u);
  EXPECT_EQ(before.flags, 0u);
  // A focused window whose input context X11 cannot see: the accessibility probe decides.
  EXPECT_EQ(focus::classify_gui_focus(*windows), focus::GuiFocusState::Unknown);

  target.command("menu");
  ASSERT_TRUE(
      wait_until([&] { return target.events().find("menu-shown") != std::string::npos; }, 30000ms));
  EXPECT_TRUE(wait_until(
      [&] { return focus::classify_gui_focus(*windows) == focus::GuiFocusState::NotInput; },
      30000ms));
  // Both facts show: the menu's window is mapped, and the menu holds the keyboard.
  EXPECT_TRUE(wait_until(
      [&] { return (windows->gui_focus().flags & gui_flags::in_popup_menu) != 0; }, 30000ms));

  target.command("unmenu");
  EXPECT_TRUE(wait_until(
      [&] { return focus::classify_gui_focus(*windows) == focus::GuiFocusState::Unknown; },
      30000ms));
}

TEST(X11Windows, ActivationOfAWindowThatCannotBeActivatedIsNotReportedAsDone) {
  auto windows = windows_facet();
  auto scratch = X11ScratchWindows::open();
  ASSERT_TRUE(scratch.is_ok());
  TargetApp target("Sorvane target stays");
  ASSERT_TRUE(windows->activate(target.window()).is_ok());
  // An unmapped window: the window manager never makes it active.
  XWindowId hidden = scratch.value()->create_unmapped("Sorvane hidden");
  auto r = windows->activate(hidden);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kind, DesktopError::Kind::System);
  EXPECT_EQ(windows->foreground(), target.window());
}

TEST(X11Windows, AWindowThatIsGoneGivesErrorsNotACrash) {
  auto raw = open_windows();
  auto windows = windows_facet();
  TargetApp target("Sorvane target gone");
  WindowId w = target.window();
  auto pid = static_cast<ProcessId>(target.pid());
  target.kill_now();
  ASSERT_TRUE(wait_until([&] { return !raw->exists(w); }, 30000ms));

  auto title = windows->window_title(w);
  ASSERT_TRUE(title.is_err());
  EXPECT_EQ(title.error().kind, DesktopError::Kind::Gone);
  EXPECT_EQ(title.error().code, kBadWindow);
  auto activated = windows->activate(w);
  ASSERT_TRUE(activated.is_err());
  EXPECT_EQ(activated.error().kind, DesktopError::Kind::Gone);
  EXPECT_TRUE(raw->focus_facts(w).is_err());
  EXPECT_EQ(windows->window_pid(w), 0u);
  auto exe = windows->process_image_path(pid);
  ASSERT_TRUE(exe.is_err());
  EXPECT_EQ(exe.error().kind, DesktopError::Kind::Gone);
  EXPECT_EQ(focus::describe_window(*windows, w), (focus::WindowInfo{"", "", w}));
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
