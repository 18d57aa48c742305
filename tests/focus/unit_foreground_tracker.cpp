// WindowInfo and the foreground tracker on the simulated desktop.
#include <gtest/gtest.h>

#include "focus/foreground_tracker.hpp"
#include "support/forensic_capture.hpp"
#include "support/sim_desktop.hpp"

namespace sorvane::focus {
namespace {

// Every row re-registers process 70 for the same window, so each lookup sees only that row's path.
// The name is the last component, with either separator; a final ".exe", in any case, is dropped,
// an inner one stays, and a name that is only ".exe" comes back empty.
TEST(WindowInfo, ApplicationNameFromTheExecutable) {
  struct Row {
    const char* exe;
    const char* app;
  };
  const Row rows[] = {
      {"/usr/bin/xterm", "xterm"},
      {"C:\\Windows\\NOTEPAD.EXE", "NOTEPAD"},  // a Windows program under Wine
      {"/opt/tools/tool.exe.bak", "tool.exe.bak"},
      {"/home/u/.exe", ""},
      {"/usr/lib/firefox/firefox-bin", "firefox-bin"},
  };
  auto sim = testing::SimDesktop::create();
  sim->add_window(0x100, 70, "a window");
  for (const Row& r : rows) {
    sim->add_process(70, r.exe);
    EXPECT_EQ(process_image_path(*sim->desktop().windows, 0x100), r.app) << r.exe;
  }
}

// Windows of this program and window id 0 give no description; a window whose process is 0 or
// unknown is still described, with an empty application and its title.
TEST(WindowInfo, DescribeWindow) {
  auto sim = testing::SimDesktop::create();
  auto windows = sim->desktop().windows;
  sim->add_process(70, "/usr/bin/gedit");
  sim->add_window(0x100, 70, "");
  sim->add_window(0x200, sim->self_pid, "Sorvane");
  sim->add_window(0x300, 0, "no pid");      // described like any other window
  sim->add_window(0x400, 71, "unreadable");  // process 71 is unknown: its path cannot be read

  EXPECT_EQ(describe_window(*windows, 0x100), (WindowInfo{"gedit", "", 0x100}));
  EXPECT_EQ(describe_window(*windows, 0x200), std::nullopt);
  EXPECT_EQ(describe_window(*windows, 0), std::nullopt);
  EXPECT_EQ(describe_window(*windows, 0x300), (WindowInfo{"", "no pid", 0x300}));
  EXPECT_EQ(describe_window(*windows, 0x400), (WindowInfo{"", "unreadable", 0x400}));
}

// Under an interpreter the executable names no application: the window's program name does.
TEST(WindowInfo, AnInterpretedApplicationIsNamedByItsWindow) {
  // For an interpreter the window's program name, lowercased, is the application; an empty program
  // name falls back to the executable name, "org.gnome.gedit" loses to the plain gedit executable,
  // and "pythonista" shows that a name merely starting with "python" does not count as an
  // interpreter.
  struct Row {
    const char* exe;
    const char* program;
    const char* app;
  };
  const Row rows[] = {
      {"/usr/bin/python3.11", "Terminator", "terminator"},
      {"/usr/bin/python3", "guake", "guake"},
      {"/usr/bin/perl", "shutter", "shutter"},
      {"/usr/lib/jvm/java-17/bin/java", "jetbrains-idea", "jetbrains-idea"},
      {"/usr/bin/python3", "", "python3"},  // a window that names no program
      {"/usr/bin/gedit", "org.gnome.gedit", "gedit"},
      {"/usr/bin/pythonista", "other", "pythonista"},
  };
  auto sim = testing::SimDesktop::create();
  auto windows = sim->desktop().windows;
  auto& w = sim->add_window(0x100, 70, "a window");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.exe);
    sim->add_process(70, r.exe);
    sim->window(0x100).program_name = r.program;
    // Dereferenced without a check: window 0x100 belongs to a foreign process, so a description is
    // expected.
    EXPECT_EQ(describe_window(*windows, 0x100)->app, r.app);
  }
  (void)w;
}

// The three windows are added before the tracker is created: two foreign ones and one of this
// program's own.
struct TrackerFixture : ::testing::Test {
  std::shared_ptr<testing::SimDesktop> sim = testing::SimDesktop::create();
  std::shared_ptr<ForegroundTracker> tracker;

  TrackerFixture() {
    sim->add_process(70, "/usr/bin/gedit");
    sim->add_process(71, "/usr/bin/xterm");
    sim->add_window(0x100, 70, "notes");
    sim->add_window(0x200, 71, "shell");
    sim->add_window(0x300, sim->self_pid, "Sorvane");
    tracker = ForegroundTracker::create(sim->desktop().windows);
  }
  // Takes what is queued without blocking and stops at the first empty read.
  static std::vector<WindowInfo> drain(util::Receiver<WindowInfo>& rx) {
    std::vector<WindowInfo> out;
    while (auto v = rx.try_recv()) out.push_back(*v);
    return out;
  }
};

// Both subscribers get the same sequence; the repeated report and this program's window publish
// nothing, and each published change writes one log line.
TEST_F(TrackerFixture, PublishesChangesToEverySubscriberAndDropsRepeats) {
  testing::ForensicCapture log;
  auto [tx1, rx1] = util::bounded_channel<WindowInfo>(kForegroundChannelSize);
  auto [tx2, rx2] = util::bounded_channel<WindowInfo>(kForegroundChannelSize);
  tracker->subscribe(std::move(tx1));
  tracker->subscribe(std::move(tx2));
  // The foreground watch is in place once subscribers exist.
  EXPECT_TRUE(sim->watch_installed());

  sim->set_foreground(0x100);
  sim->report_foreground(0x100);  // the same window again: not a change
  sim->set_foreground(0x200);
  sim->set_foreground(0x300);  // our own window: ignored
  sim->set_foreground(0x100);

  std::vector<WindowInfo> want = {{"gedit", "notes", 0x100},
                                  {"xterm", "shell", 0x200},
                                  {"gedit", "notes", 0x100}};
  EXPECT_EQ(drain(rx1), want);
  EXPECT_EQ(drain(rx2), want);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[focus] foreground hook installed (process-wide)",
                             "[focus] foreground → gedit",
                             "[focus] foreground → xterm",
                             "[focus] foreground event IGNORED (own window / null hwnd)",
                             "[focus] foreground → gedit",
                         }));
}

// A capacity of 1 means the first event fills the slow channel.
TEST_F(TrackerFixture, FullChannelLosesEventsButStaysAndDeadSubscriberIsRemovedSilently) {
  auto [slow_tx, slow_rx] = util::bounded_channel<WindowInfo>(1);
  auto [gone_tx, gone_rx] = util::bounded_channel<WindowInfo>(kForegroundChannelSize);
  tracker->subscribe(std::move(slow_tx));
  tracker->subscribe(std::move(gone_tx));
  sim->set_foreground(0x100);  // fills the slow channel
  gone_rx.close();
  // Closing the receiver does not remove its subscriber yet; that happens at the next publish.
  EXPECT_EQ(tracker->subscriber_count(), 2u);

  testing::ForensicCapture log;
  sim->set_foreground(0x200);
  // The full channel keeps its subscriber; only the closed one goes, and it writes no log line,
  // while the full one writes the single DROPPED line with a count of 1.
  EXPECT_EQ(tracker->subscriber_count(), 1u);  // the dead one, without a line of its own
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[focus] foreground → xterm",
                                      "[focus] foreground event DROPPED (channel full) for 1 "
                                      "subscriber(s) — pump is not draining"}));

  // The channel kept its first event, and the xterm change was lost, not queued.
  EXPECT_EQ(drain(slow_rx), (std::vector<WindowInfo>{{"gedit", "notes", 0x100}}));
  sim->set_foreground(0x100);  // drained: it receives again
  EXPECT_EQ(drain(slow_rx), (std::vector<WindowInfo>{{"gedit", "notes", 0x100}}));
}

TEST_F(TrackerFixture, FailedWatchIsLoggedOnceAndSubscribersStay) {
  // The watch error is set before the first subscribe, so setting up the watch fails.
  sim->watch_error = platform::DesktopError{platform::DesktopError::Kind::System, 0, "no EWMH"};
  testing::ForensicCapture log;
  auto [tx1, rx1] = util::bounded_channel<WindowInfo>(kForegroundChannelSize);
  auto [tx2, rx2] = util::bounded_channel<WindowInfo>(kForegroundChannelSize);
  tracker->subscribe(std::move(tx1));
  tracker->subscribe(std::move(tx2));
  // Both subscribers are kept in spite of the failed watch, and the failure is logged once, not
  // once for each subscribe.
  EXPECT_EQ(tracker->subscriber_count(), 2u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[focus] _NET_ACTIVE_WINDOW watch FAILED — foreground tracking is "
                             "dead, every inject will report INJECT_FOCUS_LOST"});
}

}  // namespace
}  // namespace sorvane::focus
