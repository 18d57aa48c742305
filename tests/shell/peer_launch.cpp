// The launch of the real executable: refused configurations, the second launch that yields and
// summons the first, tagged instances side by side, and the end by a termination signal with
// exactly one exit report. Each test is its own user session under a temporary folder.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>

#include "support/launch.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace sorvane::testing {
namespace {

using namespace std::chrono_literals;
// Starts the real executable through Launched under a LaunchEnv in a temporary folder, then checks
// its exit code, its stderr and its log lines. Refused configurations must exit 0 with one stderr
// line, a REFUSING log line directly followed by the exit report, and no lock file. A running
// instance claims a .lock file and, once kSetupDone is logged, answers second launches; a second
// launch with the same tag yields and summons it, while different tags use separate lock files.
// Each termination signal must produce exactly one "undeclared" exit report.
constexpr auto kWait = 20s;
// The last line setup writes; the summon listener is up by then.
const std::string kSetupDone = "[window] startup label=capsule";

// Returns true only when the lock folder exists and holds a file ending in .lock; with the
// error_code overloads, a folder that cannot be read counts as having none.
bool has_lock_file(const LaunchEnv& env) {
  std::error_code ec;
  if (!std::filesystem::exists(env.lock_folder(), ec)) return false;
  for (const auto& e : std::filesystem::directory_iterator(env.lock_folder(), ec)) {
    if (e.path().extension() == ".lock") return true;
  }
  return false;
}

TEST(Launch, RefusedConfigurationStartsNothing) {
  // With both the port and the tag wrong, this port message is the whole expected text, so the tag
  // is never checked.
  const std::string port_zero =
      "SORVANE_SIDECAR_PORT=0 asks the OS to pick a port, which nothing downstream could then "
      "dial — refusing to start rather than silently using :41879";
  struct Case {
    std::map<std::string, std::string> vars;
    std::string text;
  } cases[] = {
      // With both settings wrong only the port is named.
      {{{"SORVANE_SIDECAR_PORT", "0"}, {"SORVANE_INSTANCE_TAG", "bad tag"}}, port_zero},
      {{{"SORVANE_SIDECAR_PORT", "80a"}},
       "SORVANE_SIDECAR_PORT=80a is not a TCP port (1-65535) — refusing to start rather than "
       "silently using :41879"},
      {{{"SORVANE_INSTANCE_TAG", "   "}},
       "SORVANE_INSTANCE_TAG is set but empty — refusing to start rather than silently joining "
       "the ordinary instance's identity"},
      {{{"SORVANE_INSTANCE_TAG", "a.b"}, {"SORVANE_SIDECAR_PORT", "5001"}},
       "SORVANE_INSTANCE_TAG=\"a.b\" contains a character that is not allowed in an instance tag "
       "(use A-Z a-z 0-9 - _ , at most 32)"},
      {{{"SORVANE_INSTANCE_TAG", "blue"}},
       "SORVANE_INSTANCE_TAG=\"blue\" asks for a second isolated instance, but "
       "SORVANE_SIDECAR_PORT is still :41879 — a second instance MUST have its own port, or the "
       "two race for one and the adopt probe can taskkill the other one's server. Set "
       "SORVANE_SIDECAR_PORT to a free port and try again"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LaunchEnv env(dir.path());
    Launched p(env, dir / "log.txt", c.vars);
    // A refused configuration still exits with code 0.
    EXPECT_EQ(p.wait(kWait), 0) << c.text;
    EXPECT_EQ(p.stderr_text(), "[sorvane] " + c.text + "\n");
    auto log = p.log_entries();
    long refusing = index_of(log, "[startup] REFUSING to launch: " + c.text);
    long report = index_of(log, "[exit] exit path=startup-config-refused — ");
    ASSERT_GE(refusing, 0) << c.text;
    // The exit report must be the very next log entry after the refusal.
    EXPECT_EQ(report, refusing + 1) << c.text;
    EXPECT_EQ(count_containing(log, "[exit] "), 1u);
    EXPECT_EQ(count_containing(log, "lan_session=unknown-here | cloud_session=unknown-here"), 1u);
    // A refusal happens before the instance identity is claimed, so no lock file is left.
    EXPECT_FALSE(has_lock_file(env)) << c.text;
  }
}

TEST(Launch, SecondLaunchYieldsAndSummonsTheFirst) {
  TempDir dir;
  LaunchEnv env(dir.path());
  Launched first(env, dir / "first.log");
  // Waiting for the setup line makes sure the first instance's summon listener is up before the
  // second starts.
  ASSERT_TRUE(first.wait_for_log(kSetupDone, kWait));
  EXPECT_TRUE(has_lock_file(env));

  Launched second(env, dir / "second.log");
  EXPECT_EQ(second.wait(kWait), 0);
  EXPECT_EQ(second.stderr_text(), "");
  auto log2 = second.log_entries();
  EXPECT_EQ(count_containing(log2, "[startup] another Sorvane already holds the instance identity "
                                   "Sorvane.SingleInstance — this launch exits (single instance); "
                                   "summon signal to the running instance: sent"),
            1u);
  EXPECT_EQ(count_containing(log2, "[exit] exit path=single-instance-yielded — "), 1u);
  EXPECT_EQ(count_containing(log2, "[exit] "), 1u);
  // The yielding launch exits before logging its launch mode.
  EXPECT_EQ(count_containing(log2, "launch mode:"), 0u);

  EXPECT_TRUE(first.wait_for_log("[startup] second-launch summon received — surfacing the main window", kWait));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(kWait), 0);
  auto log1 = first.log_entries();
  EXPECT_EQ(count_containing(log1, "[exit] "), 1u);
  EXPECT_EQ(count_containing(log1, "[exit] exit path=undeclared — "), 1u);
  // The first instance's exit report counts the single summon it received.
  EXPECT_EQ(count_containing(log1, "| summons=1 (last "), 1u);
}

TEST(Launch, EachTerminationSignalGivesOneUndeclaredReport) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    TempDir dir;
    LaunchEnv env(dir.path());
    // Each signal gets a fresh session, and --sorvane-autostart keeps the main window hidden.
    Launched p(env, dir / "log.txt", {}, {"--sorvane-autostart"});
    ASSERT_TRUE(p.wait_for_log(kSetupDone, kWait));
    p.signal(signo);
    EXPECT_EQ(p.wait(kWait), 0) << signo;
    auto log = p.log_entries();
    EXPECT_EQ(count_containing(log, "[exit] "), 1u) << signo;
    EXPECT_EQ(count_containing(log, "[exit] exit path=undeclared — "), 1u) << signo;
    EXPECT_EQ(count_containing(log, "| lan_session=no | cloud_session=no | summons=0 (last never this session)"), 1u) << signo;
    EXPECT_EQ(count_containing(
                  log, "[startup] launch mode: autostart (--sorvane-autostart) — main window "
                       "stays hidden, tray only"),
              1u);
  }
}

TEST(Launch, DifferentTagsRunSideBySide) {
  TempDir dir;
  LaunchEnv env(dir.path());
  Launched plain(env, dir / "plain.log");
  Launched red(env, dir / "red.log", {{"SORVANE_INSTANCE_TAG", "red"}, {"SORVANE_SIDECAR_PORT", "41901"}});
  // The surrounding spaces are trimmed: the instance claims the tag blue_2.
  Launched blue(env, dir / "blue.log", {{"SORVANE_INSTANCE_TAG", " blue_2 "}, {"SORVANE_SIDECAR_PORT", "41902"}});
  for (auto* p : {&plain, &red, &blue}) ASSERT_TRUE(p->wait_for_log(kSetupDone, kWait));
  auto lock = (env.lock_folder() / "Sorvane.SingleInstance").string();
  // The claim is logged before kSetupDone, which was already awaited, so a 1s wait is enough.
  EXPECT_TRUE(red.wait_for_log("instance identity claimed via lock file " + lock +
                                   ".red.lock (tag=Some(\"red\"), sidecar port :41901)",
                               1s));
  EXPECT_TRUE(blue.wait_for_log("instance identity claimed via lock file " + lock +
                                    ".blue_2.lock (tag=Some(\"blue_2\"), sidecar port :41902)",
                                1s));
  EXPECT_TRUE(plain.wait_for_log("instance identity claimed via lock file " + lock +
                                     ".lock (tag=None, sidecar port :41879)",
                                 1s));
  // A second red yields to the first red only.
  Launched red2(env, dir / "red2.log", {{"SORVANE_INSTANCE_TAG", "red"}, {"SORVANE_SIDECAR_PORT", "41903"}});
  EXPECT_EQ(red2.wait(kWait), 0);
  // red2 has already exited; its log is read after the fact.
  EXPECT_TRUE(red2.wait_for_log("identity Sorvane.SingleInstance.red — this launch exits", 30s));
  EXPECT_TRUE(red.wait_for_log("second-launch summon received", kWait));
  for (auto* p : {&plain, &red, &blue}) {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(kWait), 0);
    EXPECT_EQ(count_containing(p->log_entries(), "[exit] exit path=undeclared"), 1u);
  }
  // The plain and blue instances each use their own lock file, so the red2 launch summons neither.
  EXPECT_EQ(count_containing(plain.log_entries(), "second-launch summon received"), 0u);
  EXPECT_EQ(count_containing(blue.log_entries(), "second-launch summon received"), 0u);
}

}  // namespace
}  // namespace sorvane::testing
