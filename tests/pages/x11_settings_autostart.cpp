// The real program on a real X session: the settings page's launch-at-sign-in switch, clicked
// with real X input, writes and removes the XDG autostart entry, and the page shows the state it
// reads back; the page also shows the folder the log is really written to. A small driver script
// added beside the built pages keeps the switch in view and reports through the page log where it
// is and what it shows.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/launch.hpp"
#include "support/log_capture.hpp"
#include "support/page_driver.hpp"
#include "support/test_env.hpp"
#include "support/x11_peers.hpp"

namespace sorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto kWait = 60s;

// The page's own log lines and the autostart lines, for failure messages.
std::string page_lines(const Launched& p) { return lines_with(p.log_entries(), {" fe.", "[autostart]"}); }

// Clicks the switch where the page last reported it, until the page shows `want`.
bool click_until(const Launched& p, const std::string& window, const std::string& want) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string place = last_after(p, "switch at ");
    auto comma = place.find(',');
    if (comma == std::string::npos) return false;
    run_capture_line("xdotool mousemove --window " + window + " " + place.substr(0, comma) + " " +
                     place.substr(comma + 1) + " click 1");
    if (wait_until([&] { return last_after(p, "switch shows ").rfind(want, 0) == 0; }, 60s)) return true;
  }
  return false;
}

TEST(SettingsPageOnX11, TheLaunchAtSignInSwitchWritesAndRemovesTheAutostartEntryAndShowsItReadBack) {
  TempDir dir;
  LaunchEnv env(dir.path());
  auto vars = session_vars(pages_with_driver(dir / "pages", "tests/pages/driver/settings_autostart.js", "sv-drive.js"));
  fs::path entry = env.home / ".config/autostart/sorvane.desktop";
  Launched p(env, dir / "log.txt", vars);

  ASSERT_TRUE(p.wait_for_log("switch shows checked=false busy=false", kWait)) << page_lines(p) << p.stderr_text();
  EXPECT_FALSE(fs::exists(entry));
  // The data folder and the log are moved into the test's folder: the page shows where the log
  // really is, not the usual folder.
  EXPECT_TRUE(wait_until([&] { return last_after(p, "log folder shows ") == dir.path().string(); }, kWait))
      << page_lines(p);
  const std::string main = visible_main_window(kWait);
  ASSERT_FALSE(main.empty());
  ASSERT_TRUE(p.wait_for_log("switch at ", kWait));
  std::this_thread::sleep_for(500ms);  // the page settles where the driver scrolled it

  ASSERT_TRUE(click_until(p, main, "checked=true busy=false")) << page_lines(p);
  ASSERT_TRUE(fs::exists(entry));
  std::string text = read_all(entry);
  EXPECT_NE(text.find("--sorvane-autostart"), std::string::npos) << text;
  // The page shows the command the entry holds, as the core read it back.
  std::string shown = last_after(p, "switch shows ");
  EXPECT_NE(shown.find("--sorvane-autostart"), std::string::npos) << shown;
  EXPECT_NE(shown.find("error=-"), std::string::npos) << shown;

  ASSERT_TRUE(click_until(p, main, "checked=false busy=false")) << page_lines(p);
  EXPECT_FALSE(fs::exists(entry));
  auto log = p.log_entries();
  EXPECT_EQ(count_containing(log, "UNCAUGHT"), 0u);

  p.signal(SIGTERM);
  EXPECT_TRUE(p.wait(kWait).has_value());
}

}  // namespace
}  // namespace sorvane::testing
