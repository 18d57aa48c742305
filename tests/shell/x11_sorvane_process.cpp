// The real executable on a real X session (Xvfb + openbox + a session bus, started by
// scripts/with-x11-session.sh): its windows appear, the placeholder pages talk to the core,
// closing hides, a termination signal gives one undeclared exit report, and the tray (seen
// through a fake StatusNotifierWatcher) quits with tray-quit when the question is answered Yes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/line_child.hpp"
#include "support/x11_peers.hpp"
#include "support/launch.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "util/json.hpp"

namespace sorvane::testing {
namespace {

using namespace std::chrono_literals;
using util::Json;
constexpr auto kWait = 30s;

// The session's display and bus, handed back to the child (the launcher strips them).
std::map<std::string, std::string> session_vars() {
  std::map<std::string, std::string> vars;
  for (const char* k : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* v = std::getenv(k)) vars[k] = v;
  }
  vars["NO_AT_BRIDGE"] = "1";
  return vars;
}


std::string visible_main_window() { return run_capture_line("xdotool search --onlyvisible --name '^Sorvane$' | head -n 1"); }

TEST(SorvaneOnX11, ManualLaunchShowsTheMainWindowPagesAnswerCloseHidesAndSigtermReportsOnce) {
  TempDir dir;
  LaunchEnv env(dir.path());
  Launched p(env, dir / "log.txt", session_vars());
  ASSERT_TRUE(p.wait_for_log("[ui] main page loaded; offline_state answered {\"offline\":false}", kWait))
      << p.stderr_text();
  ASSERT_TRUE(p.wait_for_log("[ui] capsule page loaded; offline_state answered {\"offline\":false}", kWait));
  auto log = p.log_entries();
  EXPECT_EQ(count_containing(log, "[window] startup label=main gtk{vis=true"), 1u);
  EXPECT_EQ(count_containing(log, "[window] startup label=capsule gtk{vis=false"), 1u);
  EXPECT_EQ(count_containing(log, " x11{vis="), 2u) << "both windows have a native view";

  std::string main;
  for (int i = 0; i < 50 && main.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    main = visible_main_window();
  }
  ASSERT_FALSE(main.empty());
  auto shot = dir / "shot.png";
  run_capture_line("import -window root " + shot.string());
  EXPECT_TRUE(std::filesystem::exists(shot));

  // The window manager's close hides the window; the process lives on.
  run_capture_line("xdotool windowactivate --sync " + main + " key alt+F4");
  for (int i = 0; i < 50 && !visible_main_window().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(visible_main_window().empty());
  EXPECT_EQ(::kill(p.pid(), 0), 0);

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(kWait), 0);
  log = p.log_entries();
  EXPECT_EQ(count_containing(log, "[exit] "), 1u);
  EXPECT_EQ(count_containing(log, "[exit] exit path=undeclared — "), 1u);
}

TEST(SorvaneOnX11, TrayEventsReachThePagesAndQuitAnsweredYesEndsWithTrayQuit) {
  TempDir dir;
  LaunchEnv env(dir.path());
  testing::LineChild watcher(testing::fake_sni_watcher_argv());
  ASSERT_EQ(watcher.ask("", kWait), (Json{{"ready", true}}));
  Launched p(env, dir / "log.txt", session_vars(), {"--sorvane-autostart"});
  ASSERT_TRUE(p.wait_for_log("[ui] capsule page loaded", kWait)) << p.stderr_text();
  ASSERT_TRUE(p.wait_for_log("[ui] main page loaded", kWait));
  ASSERT_TRUE(watcher.ask("wait", kWait).contains("registered"));
  Json layout = watcher.ask("layout", kWait);
  ASSERT_TRUE(layout.contains("items")) << layout.dump();
  EXPECT_EQ(layout["items"].back()["label"], "Quit");

  // A core event reaches both pages; the capsule's answer to it reaches the main window.
  EXPECT_EQ(watcher.ask("click Show capsule", kWait), (Json{{"clicked", "Show capsule"}}));
  EXPECT_TRUE(p.wait_for_log("[ui] main received sorvane://tray-summon {}", kWait));
  EXPECT_TRUE(p.wait_for_log("[ui] capsule received sorvane://tray-summon {}", kWait));
  EXPECT_TRUE(p.wait_for_log("[ui] main received sorvane://ui-navigate {\"page\":\"timeline\"}", kWait));

  auto answer_box = [](const std::string& keys) {
    std::string box;
    for (int i = 0; i < 100 && box.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      box = run_capture_line("xdotool search --onlyvisible --name '^Quit Sorvane$' | head -n 1");
    }
    if (!box.empty()) run_capture_line("xdotool windowactivate --sync " + box + " key " + keys);
    return !box.empty();
  };
  // No: everything goes on.
  EXPECT_EQ(watcher.ask("click Quit", kWait), (Json{{"clicked", "Quit"}}));
  ASSERT_TRUE(answer_box("Escape"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(::kill(p.pid(), 0), 0);
  // Yes: the program ends through the tray's quit path.
  EXPECT_EQ(watcher.ask("click Quit", kWait), (Json{{"clicked", "Quit"}}));
  ASSERT_TRUE(answer_box("alt+y"));
  EXPECT_EQ(p.wait(kWait), 0);
  auto log = p.log_entries();
  EXPECT_EQ(count_containing(log, "[exit] "), 1u);
  EXPECT_EQ(count_containing(log, "[exit] exit path=tray-quit"), 1u);
}

// An instance tag with blanks around it is the same instance as the bare tag everywhere: the
// tray item's id, the web profile folder and the single-instance claim.
TEST(SorvaneOnX11, ATagWithBlanksIsTheBareTagEverywhere) {
  TempDir dir;
  LaunchEnv env(dir.path());
  testing::LineChild watcher(testing::fake_sni_watcher_argv());
  ASSERT_EQ(watcher.ask("", kWait), (Json{{"ready", true}}));
  auto vars = session_vars();
  vars["SORVANE_INSTANCE_TAG"] = " blue-2 ";
  vars["SORVANE_SIDECAR_PORT"] = "41917";
  Launched p(env, dir / "log.txt", vars, {"--sorvane-autostart"});
  ASSERT_TRUE(p.wait_for_log("[ui] main page loaded", kWait)) << p.stderr_text();
  ASSERT_TRUE(watcher.ask("wait", kWait).contains("registered"));
  Json props = watcher.ask("props", kWait);
  EXPECT_EQ(props.value("Id", ""), "sorvane-blue-2") << props.dump();

  std::vector<std::string> profiles;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.is_directory() && e.path().parent_path().filename() == "webview") {
      profiles.push_back(e.path().filename().string());
    }
  }
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_TRUE(profiles[0].ends_with("-blue-2")) << profiles[0];
  EXPECT_EQ(profiles[0].find(' '), std::string::npos) << profiles[0];

  // The bare tag is the running instance: a second launch yields to it.
  vars["SORVANE_INSTANCE_TAG"] = "blue-2";
  Launched second(env, dir / "second.txt", vars, {"--sorvane-autostart"});
  EXPECT_EQ(second.wait(kWait), 0);
  EXPECT_EQ(count_containing(second.log_entries(),
                             "already holds the instance identity Sorvane.SingleInstance.blue-2"),
            1u);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(kWait), 0);
}

}  // namespace
}  // namespace sorvane::testing
