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
#include <thread>

#include "support/launch.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "util/json.hpp"

namespace sorvane::testing {
namespace {

using namespace std::chrono_literals;
using util::Json;
constexpr auto kWait = 30s;

std::string sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The session's display and bus, handed back to the child (the launcher strips them).
std::map<std::string, std::string> session_vars() {
  std::map<std::string, std::string> vars;
  for (const char* k : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* v = std::getenv(k)) vars[k] = v;
  }
  vars["NO_AT_BRIDGE"] = "1";
  return vars;
}

// The fake watcher, spoken to line by line.
class Watcher {
 public:
  Watcher() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const char* tree = std::getenv("SORVANE_SOURCE_DIR");
    std::string script = std::string(tree ? tree : ".") + "/tests/shell/fake_sni_watcher.py";
    std::string py = "/usr/bin/python3";
    char* argv[] = {py.data(), script.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Watcher() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) ::close(from_);
  }
  Json ask(const std::string& line) {
    if (!line.empty()) {
      std::string l = line + "\n";
      (void)!::write(to_, l.data(), l.size());
    }
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string one = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto parsed = util::parse_json(one);
        return parsed.is_ok() ? parsed.value() : Json(one);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char chunk[4096];
      auto n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

std::string visible_main_window() { return sh("xdotool search --onlyvisible --name '^Sorvane$' | head -n 1"); }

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
  sh("import -window root " + shot.string());
  EXPECT_TRUE(std::filesystem::exists(shot));

  // The window manager's close hides the window; the process lives on.
  sh("xdotool windowactivate --sync " + main + " key alt+F4");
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
  Watcher watcher;
  ASSERT_EQ(watcher.ask(""), (Json{{"ready", true}}));
  Launched p(env, dir / "log.txt", session_vars(), {"--sorvane-autostart"});
  ASSERT_TRUE(p.wait_for_log("[ui] capsule page loaded", kWait)) << p.stderr_text();
  ASSERT_TRUE(p.wait_for_log("[ui] main page loaded", kWait));
  ASSERT_TRUE(watcher.ask("wait").contains("registered"));
  Json layout = watcher.ask("layout");
  ASSERT_TRUE(layout.contains("items")) << layout.dump();
  EXPECT_EQ(layout["items"].back()["label"], "Quit");

  // A core event reaches both pages; the capsule's answer to it reaches the main window.
  EXPECT_EQ(watcher.ask("click Show capsule"), (Json{{"clicked", "Show capsule"}}));
  EXPECT_TRUE(p.wait_for_log("[ui] main received sorvane://tray-summon {}", kWait));
  EXPECT_TRUE(p.wait_for_log("[ui] capsule received sorvane://tray-summon {}", kWait));
  EXPECT_TRUE(p.wait_for_log("[ui] main received sorvane://ui-navigate {\"page\":\"timeline\"}", kWait));

  auto answer_box = [](const std::string& keys) {
    std::string box;
    for (int i = 0; i < 100 && box.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      box = sh("xdotool search --onlyvisible --name '^Quit Sorvane$' | head -n 1");
    }
    if (!box.empty()) sh("xdotool windowactivate --sync " + box + " key " + keys);
    return !box.empty();
  };
  // No: everything goes on.
  EXPECT_EQ(watcher.ask("click Quit"), (Json{{"clicked", "Quit"}}));
  ASSERT_TRUE(answer_box("Escape"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(::kill(p.pid(), 0), 0);
  // Yes: the program ends through the tray's quit path.
  EXPECT_EQ(watcher.ask("click Quit"), (Json{{"clicked", "Quit"}}));
  ASSERT_TRUE(answer_box("alt+y"));
  EXPECT_EQ(p.wait(kWait), 0);
  auto log = p.log_entries();
  EXPECT_EQ(count_containing(log, "[exit] "), 1u);
  EXPECT_EQ(count_containing(log, "[exit] exit path=tray-quit"), 1u);
}

}  // namespace
}  // namespace sorvane::testing
