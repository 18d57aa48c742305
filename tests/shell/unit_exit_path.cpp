// Exit paths: the first declaration wins, the report text, the uptime text and the stop reasons.
// What reaches the process-wide log runs in a forked child (the log opens once per process).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "forensic/app_dirs.hpp"
#include "forensic/forensic_log.hpp"
#include "shell/exit_path.hpp"
#include "support/child_process.hpp"
#include "support/test_env.hpp"

namespace sorvane::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_all;
using testing::run_in_child;
using testing::TempDir;
using testing::write_all;

// The lines of a file; for log lines, what follows the timestamp and its blank.
std::vector<std::string> entries_after_timestamp(const std::string& text) {
  // A line counts as stamped when it is longer than 25 characters and has '-' at index 4, 'Z' at
  // index 23 and a blank at index 24. Only the text from index 25 on is kept, and every other line
  // is kept whole.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    // When no newline is left, find returns npos, and substr then takes the rest of the text as
    // the last line before the break below.
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl - start);
    bool stamped = line.size() > 25 && line[4] == '-' && line[23] == 'Z' && line[24] == ' ';
    out.push_back(stamped ? line.substr(25) : line);
    if (nl == std::string::npos) break;
    // A text that ends in a newline leaves start equal to size, so the loop stops without adding
    // an empty entry.
    start = nl + 1;
  }
  return out;
}

// Under a minute the text has one decimal that is cut off, not rounded: 999ms gives 0.9s and
// 59.99s gives 59.9s. From a minute on, the minute, second and hour fields are padded to two
// digits, while the day count has no padding (12d).
TEST(FormatUptime, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0.0s"},
      {50ms, "0.0s"},
      {999ms, "0.9s"},
      {59'990ms, "59.9s"},
      {60s, "1m00s"},
      {61s, "1m01s"},
      {3599s + 999ms, "59m59s"},
      {3600s, "1h00m00s"},
      {86'399s, "23h59m59s"},
      {86'400s, "1d00h00m00s"},
      {90'061s, "1d01h01m01s"},
      {12 * 86'400s + 3723s, "12d01h02m03s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_uptime(c.d), c.text) << c.d.count();
}

// Unset snapshot fields print as unknown (uptime) or unknown-here (sessions). Zero summons with no
// last age reads as "never this session", and a nonzero count with no age reads as "unknown".
TEST(ExitReport, Texts) {
  ExitSnapshot tray;
  tray.uptime = 61s + 500ms;
  tray.lan_session = true;
  tray.cloud_session = false;
  EXPECT_EQ(exit_report_text(ExitPath::TrayQuit, tray),
            "exit path=tray-quit — the user chose Quit in the tray menu and confirmed it | "
            "uptime=1m01s | lan_session=yes | cloud_session=no | summons=0 (last never this "
            "session)");

  ExitSnapshot mover;  // an update mode: no process-start instant, no registry
  EXPECT_EQ(exit_report_text(ExitPath::UpdateMoverFinished, mover),
            "exit path=update-mover-finished — this process was the detached update mover, not "
            "the app, and its swap is done | uptime=unknown | lan_session=unknown-here | "
            "cloud_session=unknown-here | summons=0 (last never this session)");

  ExitSnapshot summoned;
  summoned.uptime = 2s;
  summoned.summons = 3;
  EXPECT_EQ(exit_report_text(ExitPath::Undeclared, summoned),
            "exit path=undeclared — the event loop ended with no in-app quit path declaring "
            "itself — external termination, an OS session end, or a quit path that failed to "
            "declare; this process cannot tell those apart | uptime=2.0s | "
            "lan_session=unknown-here | cloud_session=unknown-here | summons=3 (last unknown)");
  // With an age set, the tail uses the same uptime format: 1500ms prints as 1.5s.
  summoned.last_summon_age = 1500ms;
  EXPECT_TRUE(exit_report_text(ExitPath::Undeclared, summoned).ends_with("summons=3 (last 1.5s)"));

  // Only the prefixes of these three reports are pinned; the snapshot tail is covered by the cases
  // above.
  EXPECT_TRUE(exit_report_text(ExitPath::StartupConfigRefused, {})
                  .starts_with("exit path=startup-config-refused — a startup preflight declined "
                               "the configuration it was given and started nothing — the "
                               "preceding log line names the setting and the fix | "
                               "uptime=unknown | "));
  EXPECT_TRUE(exit_report_text(ExitPath::SingleInstanceYielded, {})
                  .starts_with("exit path=single-instance-yielded — another Sorvane already held "
                               "the instance identity, so this launch stood down without "
                               "starting anything | "));
  EXPECT_TRUE(exit_report_text(ExitPath::UpdateInstallHandoff, {})
                  .starts_with("exit path=update-install-handoff — quitting on purpose to hand "
                               "this binary over to the update installer | "));
}

// Each termination cause has its own fixed text, and only the exiting cause names the exit path
// that caused it.
TEST(ChildTerminationText, Table) {
  EXPECT_EQ(fmt_child_termination(ChildTermination::exiting(ExitPath::TrayQuit)),
            "child terminated: the desktop is exiting (exit-path=tray-quit) — no orphan `node "
            "server.js` is left behind");
  EXPECT_EQ(fmt_child_termination(ChildTermination::device_retry()),
            "child terminated: device-page Retry is restarting the bring-up (the app stays up)");
  EXPECT_EQ(fmt_child_termination(ChildTermination::supervisor_gone()),
            "child terminated: the health supervisor declared the local server GONE and is "
            "re-running bring-up (the app stays up)");
}

TEST(ExitSnapshotTaking, UnknownUptimeWithoutProcessStart) {
  // This test binary never marks the process start outside forked children.
  auto r = run_in_child([] {
    // Before mark_process_start there is no uptime, so no summon age can be derived either, while
    // the summon count passed in is carried through as given.
    auto before = take_exit_snapshot(2, 10);
    if (before.uptime || before.last_summon_age || before.summons != 2) return 2;
    forensic::mark_process_start();
    std::this_thread::sleep_for(30ms);
    // The second argument is when the last summon happened, in milliseconds since process start.
    // About 30ms after the start, a summon at 10ms must therefore be at least 20ms old.
    auto after = take_exit_snapshot(1, 10);
    if (!after.uptime || *after.uptime < 30ms) return 3;
    if (!after.last_summon_age || *after.last_summon_age < 20ms) return 4;
    // A summon time far beyond the current uptime is clamped to an age of zero instead of going
    // negative.
    if (take_exit_snapshot(1, 10'000'000).last_summon_age != 0ms) return 5;  // never negative
    // Without a last summon time there is no age, even though the process start is marked.
    if (take_exit_snapshot(0, std::nullopt).last_summon_age) return 6;
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0);
}

// 40 threads cycle through 5 paths, 8 threads per path. Only the threads asking for the path that
// won may get true, and every other thread must log one SECOND line.
TEST(ExitDeclaration, ManyThreadsRaceOneWinsLosersLogSecondLine) {
  TempDir dir;
  fs::path log = dir / "window-forensics.log";
  fs::path result = dir / "result";
  constexpr int kThreads = 40;
  const ExitPath kPaths[] = {ExitPath::TrayQuit, ExitPath::UpdateInstallHandoff,
                             ExitPath::SingleInstanceYielded, ExitPath::UpdateMoverFinished,
                             ExitPath::StartupConfigRefused};
  // The race runs in a forked child because the forensic log opens only once per process, and it
  // must open at the temporary path set below.
  auto r = run_in_child([&] {
    ::setenv("SORVANE_FORENSIC_PATH", log.c_str(), 1);
    forensic::forensic_init();
    std::atomic<bool> go{false};
    std::vector<int> won(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Spinning on go releases all threads at almost the same instant, which makes a real race
        // on the first declaration.
        while (!go.load()) {
        }
        // Asking again for the path that is already declared also returns true, as the next test
        // shows, so all 8 threads of the winning path count as winners.
        won[i] = declare_exit_path(kPaths[i % 5]) ? 1 : 0;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    // Taking the declaration clears it, so the second take must find nothing and writes "cleared".
    auto taken = take_declared_exit_path();
    auto again = take_declared_exit_path();
    // Three lines: the path taken, whether a second take still found one, who won.
    std::string out = taken ? std::string(exit_path_name(*taken)) : "none";
    out += again ? "\nagain\n" : "\ncleared\n";
    for (int w : won) out += w ? '1' : '0';
    write_all(result, out);
    return 0;
  });
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;

  // The result file has no timestamps, so this helper only splits it into its three lines.
  auto res = entries_after_timestamp(read_all(result));
  ASSERT_EQ(res.size(), 3u);
  const std::string& winner = res[0];
  ASSERT_NE(winner, "none");
  EXPECT_EQ(res[1], "cleared") << "take must clear the record";
  ASSERT_EQ(res[2].size(), static_cast<std::size_t>(kThreads));
  int winners = 0;
  int expected_losers = 0;
  for (int i = 0; i < kThreads; ++i) {
    bool same = exit_path_name(kPaths[i % 5]) == winner;
    bool won = res[2][static_cast<std::size_t>(i)] == '1';
    EXPECT_EQ(won, same) << "thread " << i;
    winners += won ? 1 : 0;
    expected_losers += same ? 0 : 1;
  }
  // kThreads / 5 is 8, the number of threads that asked for the winning path.
  EXPECT_EQ(winners, kThreads / 5);  // every thread that asked for the winning path

  // Each SECOND line must name the winner first and a different path second. The count of such
  // lines must equal the 32 threads that asked for another path.
  auto lines = entries_after_timestamp(read_all(log));
  int seconds = 0;
  for (const auto& line : lines) {
    if (line.find("SECOND") == std::string::npos) continue;
    ++seconds;
    std::string prefix = "[exit] SECOND exit declaration ignored: already declared '" + winner +
                         "', now asked for '";
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    EXPECT_TRUE(line.ends_with("' — the first one is what will be reported")) << line;
    EXPECT_EQ(line.find("now asked for '" + winner + "'"), std::string::npos) << line;
  }
  EXPECT_EQ(seconds, expected_losers);
}

TEST(ExitDeclaration, SamePathTwiceIsQuietAndReportGoesToLog) {
  TempDir dir;
  fs::path log = dir / "window-forensics.log";
  auto r = run_in_child([&] {
    ::setenv("SORVANE_FORENSIC_PATH", log.c_str(), 1);
    forensic::forensic_init();
    // A fresh child starts with nothing declared.
    if (take_declared_exit_path()) return 2;
    if (!declare_exit_path(ExitPath::TrayQuit)) return 3;
    // Declaring the same path twice is accepted and writes no SECOND line. Only the different path
    // on the next line is refused and logged.
    if (!declare_exit_path(ExitPath::TrayQuit)) return 4;
    if (declare_exit_path(ExitPath::UpdateInstallHandoff)) return 5;
    // value_or is only a fallback here: after the checks above, the take must return tray-quit.
    auto path = take_declared_exit_path().value_or(ExitPath::Undeclared);
    ExitSnapshot snap;
    snap.uptime = 5s;
    snap.lan_session = false;
    snap.cloud_session = false;
    // report_exit writes the report text into the log behind the "[exit] " prefix, as the third
    // line shows.
    report_exit(path, snap);
    return 0;
  });
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  auto lines = entries_after_timestamp(read_all(log));
  ASSERT_EQ(lines.size(), 3u);  // session start, one SECOND line, the report
  EXPECT_EQ(lines[1],
            "[exit] SECOND exit declaration ignored: already declared 'tray-quit', now asked for "
            "'update-install-handoff' — the first one is what will be reported");
  EXPECT_EQ(lines[2],
            "[exit] exit path=tray-quit — the user chose Quit in the tray menu and confirmed it | "
            "uptime=5.0s | lan_session=no | cloud_session=no | summons=0 (last never this "
            "session)");
}

}  // namespace
}  // namespace sorvane::shell
