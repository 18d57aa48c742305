// `run` on the simulated shell in this process, summoned by a second launch of the real
// executable: the hidden main window is shown, restored and focused, and the end by a
// termination signal reports one summon.
#include <gtest/gtest.h>

#include <thread>

#include "lib.hpp"
#include "shell/exit_path.hpp"
#include "shell/instance.hpp"
#include "support/launch.hpp"
#include "support/log_capture.hpp"
#include "support/sim_shell.hpp"
#include "support/test_env.hpp"

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using testing::count_containing;
using testing::LaunchEnv;
using testing::Launched;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::SimShell;
using testing::TempDir;

TEST(RunSummoned, AutostartedInstanceSurfacesOnSecondLaunch) {
  TempDir dir;
  LaunchEnv env(dir.path());
  std::vector<std::unique_ptr<ScopedEnv>> scoped;
  // Each LaunchEnv variable is set for the whole test through a ScopedEnv, and every ScopedEnv is
  // held here so that all of them are undone when the test ends.
  for (const auto& [k, v] : env.vars) scoped.push_back(std::make_unique<ScopedEnv>(k, v));
  // Unsetting the port and tag variables means that any values left in the surrounding environment
  // cannot give this in-process run a separate port or a tagged instance identity.
  scoped.push_back(std::make_unique<ScopedEnv>("SORVANE_SIDECAR_PORT", std::nullopt));
  scoped.push_back(std::make_unique<ScopedEnv>("SORVANE_INSTANCE_TAG", std::nullopt));
  LogCapture log;
  (void)shell::take_declared_exit_path();
  // The summon counter is process-wide and other tests may already have raised it, so the end of
  // the test compares against this baseline rather than against zero.
  auto summons_before = shell::summon_count();

  SimShell sim;
  std::optional<int> code;
  // run blocks until its event loop ends, so it runs on its own thread. code is written only there
  // and is read only after join.
  std::thread loop([&] {
    code = run({"sorvane", "--sorvane-autostart"}, [&] { return sim.builder(); }, default_neighbours());
  });
  auto app = sim.wait_app(10s);
  ASSERT_TRUE(app);
  ASSERT_TRUE(log.wait_for("[window] startup label=capsule", 60s));
  // An autostarted launch leaves the main window hidden. Minimizing it and then clearing the
  // journal means the journal checked later holds only the steps the summon itself takes.
  EXPECT_FALSE(app->window("main")->visible());
  app->window("main")->minimize().value();
  app->clear_journal();

  Launched second(env, dir / "second.log");
  EXPECT_EQ(second.wait(20s), 0);
  EXPECT_TRUE(second.wait_for_log("summon signal to the running instance: sent", 30s));
  EXPECT_TRUE(second.wait_for_log("[exit] exit path=single-instance-yielded", 30s));

  ASSERT_TRUE(log.wait_for("[startup] second-launch summon received — surfacing the main window", 60s));
  // Focus comes from a job posted to the event loop after the summon log line, so this polls for
  // up to ten seconds instead of asserting at once.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!app->window("main")->focused() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(app->journal(), (std::vector<std::string>{"main.show", "main.unminimize", "main.set_focus"}));
  EXPECT_TRUE(app->window("main")->visible());
  EXPECT_FALSE(app->window("main")->minimized());
  EXPECT_TRUE(app->window("main")->focused());

  // The simulated termination signal ends the loop without any quit path declaring itself, so the
  // single exit report must name the undeclared path.
  app->simulate_signal();
  loop.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(shell::summon_count(), summons_before + 1);
  auto e = log.entries();
  EXPECT_EQ(count_containing(e, "[exit] "), 1u);
  EXPECT_EQ(count_containing(e, "[exit] exit path=undeclared — "), 1u);
  // The report's summon count must equal the baseline plus the one summon from the second launch.
  EXPECT_EQ(count_containing(e, "| summons=" + std::to_string(summons_before + 1) + " (last "), 1u);
}

}  // namespace
}  // namespace sorvane
