// `run` on the simulated shell: the update modes end before anything starts, the loop's end
// writes one report (before the local server is stopped), and the fatal start-up failures.
#include <gtest/gtest.h>

#include "forensic/forensic_log.hpp"
#include "lib.hpp"
#include "shell/exit_path.hpp"
#include "shell/run_event.hpp"
#include "support/log_capture.hpp"
#include "support/sim_shell.hpp"
#include "support/test_env.hpp"

namespace sorvane {
namespace {

using testing::count_containing;
using testing::index_of;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::SimShell;
using testing::TempDir;

// Every test gets a fresh fixture, so the XDG directories point into a new temporary directory
// each time and the two SORVANE_ variables are scoped with no value while the test runs.
struct RunSim : ::testing::Test {
  TempDir dir;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "run").string()};
  ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  ScopedEnv port{"SORVANE_SIDECAR_PORT", std::nullopt};
  ScopedEnv tag{"SORVANE_INSTANCE_TAG", std::nullopt};
  LogCapture log;
  SimShell sim;
  shell::Neighbours nb = default_neighbours();
  // Each call hands `run` a factory that captures this fixture, so whatever `run` builds lives in
  // `sim` and the test can inspect it through `sim.app()`.
  platform::ShellFactory factory() {
    return [this] { return sim.builder(); };
  }
  // Looks for run/sorvane under the scoped runtime directory; the update-mode test expects nothing
  // there because nothing started.
  bool lock_taken() const { return std::filesystem::exists(dir / "run" / "sorvane"); }
};

TEST_F(RunSim, UpdateModesStartNothing) {
  // In mode 0 the mover reports true; in mode 1 the mover reports false and the installer runner
  // reports true. Both must return 0, pass the full argument list to the mover and leave the same
  // single exit line.
  for (int mode : {0, 1}) {
    // A capture per iteration, so each mode's counts start from zero.
    LogCapture cap;
    std::vector<std::string> seen;
    nb.mover_mode = [&](const std::vector<std::string>& a) { seen = a; return mode == 0; };
    nb.run_installer_runner = [&](const std::vector<std::string>&) { return mode == 1; };
    EXPECT_EQ(run({"sorvane", "--sorvane-apply-update", "job.json"}, factory(), nb), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"sorvane", "--sorvane-apply-update", "job.json"}));
    auto e = cap.entries();
    EXPECT_EQ(count_containing(e, "[startup]"), 0u);
    EXPECT_EQ(count_containing(e, "[exit] exit path=update-mover-finished — "), 1u);
    // Nothing started, so uptime and both session fields render as unknown.
    EXPECT_EQ(count_containing(e, "| uptime=unknown | lan_session=unknown-here | cloud_session=unknown-here |"), 1u);
    EXPECT_FALSE(sim.app());
    EXPECT_FALSE(lock_taken());
  }
}

TEST_F(RunSim, LoopEndReportsOnceThenStopsTheServer) {
  (void)shell::take_declared_exit_path();
  // LAN slot true and cloud slot false, which the report renders as lan_session=yes and
  // cloud_session=no.
  nb.session_slots = [](const platform::AppHandle&) { return std::optional<std::pair<bool, bool>>({true, false}); };
  // Logging the termination text gives the sidecar stop a position in the log that can be compared
  // with the exit report's.
  nb.stop_sidecar = [](const platform::AppHandle&, const shell::ChildTermination& t) {
    forensic::forensic_tagged("sidecar", shell::fmt_child_termination(t));
  };
  std::optional<int> code;
  // `run` blocks inside the event loop, so it runs on its own thread while this thread drives the
  // app.
  std::thread loop([&] { code = run({"sorvane"}, factory(), nb); });
  auto app = sim.wait_app(std::chrono::seconds(10));
  ASSERT_TRUE(app);
  // Waits for the capsule window's startup diagnostic, which is written once setup has run.
  ASSERT_TRUE(log.wait_for("[window] startup label=capsule", std::chrono::seconds(10)));
  // The tray's Quit, confirmed.
  app->answer_message_boxes({true});
  app->run_on_main_thread([app] { app->tray()->config().on_menu(app, "quit"); });
  loop.join();
  EXPECT_EQ(code, 0);
  auto e = log.entries();
  EXPECT_GE(index_of(e, "[startup] Sorvane 0.3.119 — sorvane-build-sha:"), 0);
  EXPECT_EQ(count_containing(e, "[exit] "), 1u);
  long report = index_of(e, "[exit] exit path=tray-quit — the user chose Quit in the tray menu and confirmed it | uptime=");
  long stop = index_of(e, "[sidecar] child terminated: the desktop is exiting (exit-path=tray-quit)");
  ASSERT_GE(report, 0);
  // The report must come before the server stop.
  EXPECT_GT(stop, report);
  EXPECT_EQ(count_containing(e, "| lan_session=yes | cloud_session=no | summons="), 1u);
  EXPECT_EQ(app->run_on_main_thread([] {}), false);  // the loop has ended
}

// The fault is set from configure_capsule_window, so the tray creation that follows fails, the
// build fails, and `run` ends with 101 and no exit report.
TEST_F(RunSim, FailedBuildPanicsWithStatus101) {
  // The tray cannot be created: setup fails, and with it the build.
  nb.configure_capsule_window = [](const platform::AppHandle& a) {
    std::static_pointer_cast<testing::SimApp>(a)->fail_next("create_tray", "no tray host");
  };
  EXPECT_EQ(run({"sorvane"}, factory(), nb), 101);
  auto e = log.entries();
  EXPECT_EQ(count_containing(e, "error while building Sorvane desktop: no tray host"), 1u);
  EXPECT_EQ(count_containing(e, "[exit] "), 0u);
}

TEST_F(RunSim, ContextPanicEndsWith101) {
  // A throwing context ends `run` with 101 before any app is built, and the exception text is
  // logged once.
  nb.make_context = []() -> platform::Context { throw std::runtime_error("bad context"); };
  EXPECT_EQ(run({"sorvane"}, factory(), nb), 101);
  EXPECT_FALSE(sim.app());
  EXPECT_EQ(count_containing(log.entries(), "[exit] "), 0u);
  EXPECT_EQ(count_containing(log.entries(), "bad context"), 1u);
}

}  // namespace
}  // namespace sorvane
