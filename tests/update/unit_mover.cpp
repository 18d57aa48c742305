// The mover: swap-job.json written and read (and a job that points elsewhere refused), the swap
// with its rollback when a rename fails (real failures where the file system can give them, a
// fault-injecting FsOps where it cannot), the wait for a busy executable, the whole run with
// stub programs that leave marker files, and the real executable in mover mode.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "support/forensic_capture.hpp"
#include "support/launch.hpp"
#include "support/test_env.hpp"
#include "support/x11_peers.hpp"
#include "support/update_packages.hpp"
#include "update/breadcrumb.hpp"
#include "update/mover.hpp"
#include "update/prefs.hpp"
#include "update/spawn.hpp"

namespace sorvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ForensicCapture;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

// A portable installation "app" with an old stub program, and a staged new one beside it.
struct Site {
  TempDir dir;
  fs::path local = dir / "local";
  fs::path marker = dir / "marker";
  SwapJob job;
  explicit Site(double old_linger = 0) {
    job.install_dir = dir / "app";
    job.staging_dir = dir / ".sorvane-update-0.3.120-1-2";
    job.staged_root = job.staging_dir / "Sorvane-portable";
    job.backup_dir = dir / ".sorvane-backup-0.3.119-1-3";
    job.wait_exe = job.install_dir / "sorvane";
    job.relaunch_exe = job.wait_exe;
    job.from = "0.3.119";
    job.to = "0.3.120";
    fs::create_directories(job.install_dir);
    fs::create_directories(job.staged_root);
    fixtures::write_stub(job.install_dir / "sorvane", "old", marker, old_linger);
    fixtures::write_installation_files(job.install_dir);
    fixtures::write_stub(job.staged_root / "sorvane", "new", marker);
    fs::create_directories(local);
    Breadcrumb crumb{"0.3.119", "0.3.120", PackageKind::portable, "2026-01-01T00:00:00Z", std::nullopt};
    EXPECT_TRUE(write_breadcrumb(local, crumb).is_ok());
  }
  // The marker's text once the started stubs wrote `want` into it (waiting up to a minute);
  // when nothing should start (`want` empty), what it holds after the time a start would take.
  std::string started(const std::string& want) const {
    auto text = [&] { return fs::exists(marker) ? read_all(marker) : std::string(); };
    if (want.empty()) {
      std::this_thread::sleep_for(300ms);
    } else {
      testing::wait_until([&] { return text() == want; }, 60s);
    }
    return text();
  }
  MoverOptions options(FsOps* fs = nullptr) const {
    MoverOptions o;
    o.lock_limit = 2s;
    o.poll = 20ms;
    o.fs = fs;
    o.local_dir = local;
    return o;
  }
};

// Fails the n-th rename (1-based, counted over all renames) with the given errno.
class FailingRenames : public FsOps {
 public:
  FailingRenames(std::vector<std::pair<int, int>> failures) : failures_(std::move(failures)) {}
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    ++calls_;
    for (auto [n, err] : failures_) {
      if (n == calls_) return {err, std::generic_category()};
    }
    return FsOps::rename(from, to);
  }

 private:
  std::vector<std::pair<int, int>> failures_;
  int calls_ = 0;
};


// Waits until process `pid` runs `exe` (its exec is done): from then on the file is busy.
bool runs_from(pid_t pid, const fs::path& exe) {
  return testing::wait_until(
      [&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::weakly_canonical(exe);
      },
      std::chrono::seconds(30));
}

TEST(SwapJobFile, WrittenPrettyReadBackAndConfined) {
  Site site;
  auto text = serialize_swap_job(site.job);
  ASSERT_TRUE(text.is_ok());
  const std::string d = site.dir.path().string();
  EXPECT_EQ(text.value(),
            "{\n  \"install_dir\": \"" + d + "/app\",\n  \"staged_root\": \"" + d +
                "/.sorvane-update-0.3.120-1-2/Sorvane-portable\",\n  \"backup_dir\": \"" + d +
                "/.sorvane-backup-0.3.119-1-3\",\n  \"staging_dir\": \"" + d +
                "/.sorvane-update-0.3.120-1-2\",\n  \"wait_exe\": \"" + d +
                "/app/sorvane\",\n  \"relaunch_exe\": \"" + d +
                "/app/sorvane\",\n  \"from\": \"0.3.119\",\n  \"to\": \"0.3.120\"\n}");
  EXPECT_EQ(parse_swap_job(text.value()), site.job);

  SwapJob bad = site.job;
  bad.install_dir = std::string("/tmp/\xff");
  EXPECT_EQ(serialize_swap_job(bad).error(), "path contains invalid UTF-8 characters");

  auto edited = [&](const std::string& key, util::Json value) {
    util::Json j = util::parse_json(text.value()).value();
    if (value.is_null()) {
      j.erase(key);
    } else {
      j[key] = value;
    }
    return parse_swap_job(j.dump()).has_value();
  };
  EXPECT_TRUE(edited("future_key", 1));
  EXPECT_FALSE(edited("backup_dir", nullptr));
  EXPECT_FALSE(edited("to", 3));
  // Jobs that would make the mover remove or start something that is not the update's own.
  EXPECT_FALSE(edited("backup_dir", "/home/user/Documents"));
  EXPECT_FALSE(edited("backup_dir", d + "/.sorvane-backup-"));
  EXPECT_FALSE(edited("staging_dir", d + "/important"));
  EXPECT_FALSE(edited("staging_dir", d + "/app/../.sorvane-update-x"));
  EXPECT_FALSE(edited("staging_dir", "/elsewhere/.sorvane-update-x"));
  EXPECT_FALSE(edited("staged_root", "/elsewhere/Sorvane-portable"));
  EXPECT_FALSE(edited("relaunch_exe", "/usr/bin/evil"));
  EXPECT_FALSE(edited("wait_exe", "relative/sorvane"));
  EXPECT_FALSE(edited("install_dir", "/"));
  EXPECT_FALSE(parse_swap_job("not json"));
  EXPECT_FALSE(read_swap_job(site.dir / "absent.json"));
}

TEST(Mover, SwapRelaunchesTheNewProgramAndRemovesTheLeftovers) {
  Site site;
  ForensicCapture log;
  auto outcome = run_mover(site.job, site.options());
  EXPECT_TRUE(outcome.swapped());
  EXPECT_EQ(site.started("new \n"), "new \n");
  EXPECT_NE(read_all(site.job.install_dir / "sorvane").find("new"), std::string::npos);
  EXPECT_FALSE(fs::exists(site.job.backup_dir));
  EXPECT_FALSE(fs::exists(site.job.staging_dir));
  auto crumb = read_breadcrumb(site.local);
  ASSERT_TRUE(crumb);
  EXPECT_FALSE(crumb->detail);
  EXPECT_TRUE(log.contains("[update] mover start — 0.3.119 → 0.3.120 (pid "));
  EXPECT_TRUE(log.contains("[update] mover swapped the install directory"));
  EXPECT_TRUE(log.contains("[update] mover relaunched Sorvane (pid "));
  EXPECT_TRUE(log.contains("[update] mover cleanup — backup removed: true, staging removed: true"));
}

TEST(Mover, EveryFailedStepPutsTheOldInstallationBack) {
  struct Row {
    const char* what;
    std::function<void(Site&)> arrange;
    std::vector<std::pair<int, int>> faults;
    std::string outcome;
    bool put_back;
    const char* relaunched;  // the marker text, "" when nothing may start
  };
  const std::vector<Row> rows = {
      // A non-empty folder at the backup name: rename(2) refuses it, as root too.
      {"park refused", [](Site& s) { write_all((fs::create_directories(s.job.backup_dir), s.job.backup_dir / "f"), "x"); },
       {}, "nothing_moved:park:directory not empty", false, "old \n"},
      // A file in the staging folder's place: the staged tree cannot be moved (root-proof).
      {"staged move refused", [](Site& s) { fs::remove_all(s.job.staging_dir); write_all(s.job.staging_dir, "x"); },
       {}, "rolled_back:not a directory", true, "old \n"},
      {"staged move refused (injected)", nullptr, {{2, EXDEV}}, "rolled_back:cross-device link or rename", true, "old \n"},
      {"rollback refused", nullptr, {{2, EACCES}, {3, EBUSY}},
       "rollback_failed:permission denied/resource busy", false, ""},
      {"park refused (injected)", nullptr, {{1, EROFS}},
       "nothing_moved:park:read-only filesystem or storage medium", false, "old \n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Site site;
    if (r.arrange) r.arrange(site);
    FailingRenames fs_ops(r.faults);
    ForensicCapture log;
    auto outcome = run_mover(site.job, site.options(&fs_ops));
    EXPECT_EQ(outcome, (SwapOutcome{r.outcome, r.put_back}));
    EXPECT_EQ(site.started(r.relaunched), r.relaunched);
    EXPECT_FALSE(fs::exists(site.job.staging_dir));
    auto crumb = read_breadcrumb(site.local);
    ASSERT_TRUE(crumb);
    EXPECT_EQ(crumb->detail, r.outcome);
    EXPECT_TRUE(log.contains(fmt::format("[update] mover FAILED — {} (rolled back: {})", r.outcome,
                                         r.put_back)));
    if (r.outcome.starts_with("rollback_failed")) {
      EXPECT_FALSE(fs::exists(site.job.install_dir));
      EXPECT_TRUE(fs::exists(site.job.backup_dir / "sorvane"));
      EXPECT_TRUE(log.contains("mover left the previous installation at " +
                               site.job.backup_dir.string()));
    } else {
      EXPECT_NE(read_all(site.job.install_dir / "sorvane").find("old"), std::string::npos);
    }
  }
}

TEST(Mover, BusyExecutableIsWaitedForWithinTheLimit) {
  TempDir dir;
  const fs::path exe = dir / "sorvane";
  fs::copy_file("/bin/sleep", exe);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(exe.c_str(), "sorvane", "3", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(runs_from(pid, exe));
  // While it runs the file cannot be opened for writing; a short limit gives up.
  EXPECT_FALSE(wait_for_exe_lock(exe, 100ms, 20ms));
  // A longer one sees it end.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for_exe_lock(exe, 10s, 20ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(wait_for_exe_lock(dir / "missing", 50ms, 10ms));
}

TEST(Mover, TimeoutLeavesEverythingAndStartsTheOldProgram) {
  Site site;
  // The old program is still running from its file for the whole wait.
  const fs::path exe = site.job.install_dir / "sorvane";
  fs::remove(exe);
  fs::copy_file("/bin/sleep", exe);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(exe.c_str(), "sorvane", "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(runs_from(pid, exe));
  auto options = site.options();
  options.lock_limit = 300ms;
  auto outcome = run_mover(site.job, options);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(outcome, (SwapOutcome{"nothing_moved:timeout_waiting_for_lock", false}));
  EXPECT_TRUE(fs::exists(site.job.install_dir / "sorvane"));
  EXPECT_FALSE(fs::exists(site.job.backup_dir));
  EXPECT_FALSE(fs::exists(site.job.staging_dir));
  EXPECT_EQ(read_breadcrumb(site.local)->detail, "nothing_moved:timeout_waiting_for_lock");
}

// A job whose installation folder holds only a copy of the executable (one started from a downloads
// folder), or whose program is not in that folder, moves nothing: the folder and whatever else it
// holds stay, the old program is started again.
TEST(Mover, AFolderWithoutTheProgramsOwnFilesIsNeverSwapped) {
  for (bool only_the_exe : {true, false}) {
    SCOPED_TRACE(only_the_exe ? "only the executable" : "program elsewhere");
    Site site;
    if (only_the_exe) {
      fs::remove_all(site.job.install_dir / "resources");
      fs::remove_all(site.job.install_dir / "ui");
      write_all(site.job.install_dir / "holiday.jpg", "the user's own file");
    } else {
      site.job.wait_exe = site.dir / "elsewhere" / "sorvane";
    }
    auto outcome = run_mover(site.job, site.options());
    EXPECT_EQ(outcome, (SwapOutcome{"nothing_moved:not_an_installation", false}));
    EXPECT_NE(read_all(site.job.install_dir / "sorvane").find("old"), std::string::npos);
    if (only_the_exe) {
      EXPECT_EQ(read_all(site.job.install_dir / "holiday.jpg"), "the user's own file");
    }
    EXPECT_FALSE(fs::exists(site.job.backup_dir));
    EXPECT_FALSE(fs::exists(site.job.staging_dir));
    EXPECT_EQ(read_breadcrumb(site.local)->detail, "nothing_moved:not_an_installation");
    EXPECT_EQ(site.started("old \n"), "old \n");
  }
}

// The real executable: launched as the running program would launch it, it waits for the old
// program (still running for a moment), swaps, relaunches the new one and cleans up.
TEST(MoverProcess, RealExecutableSwapsAfterTheOldProgramEnds) {
  Site site(1.0);
  ForensicCapture log;  // the mover inherits this log's path
  testing::ScopedEnv data("XDG_DATA_HOME", site.dir.path().string());
  const fs::path local = site.dir / "Sorvane";
  fs::create_directories(local);
  fs::rename(site.local / kBreadcrumbFileName, local / kBreadcrumbFileName);
  // The old program is running from its folder (and keeps running a second).
  auto old = spawn_program(site.job.install_dir / "sorvane", {});
  ASSERT_TRUE(old.is_ok());
  std::this_thread::sleep_for(100ms);
  auto pid = launch_mover(site.job, testing::sorvane_executable(), local);
  ASSERT_TRUE(pid.is_ok()) << display_update_error(pid.error());
  EXPECT_TRUE(fs::exists(mover_dir(local) / kMoverExeName));
  EXPECT_EQ(read_swap_job(mover_dir(local) / kSwapJobFileName), site.job);
  int status = -1;
  ::waitpid(static_cast<pid_t>(pid.value()), &status, 0);
  ::waitpid(static_cast<pid_t>(old.value()), nullptr, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(site.started("old \nnew \n"), "old \nnew \n");
  EXPECT_FALSE(fs::exists(site.job.backup_dir));
  EXPECT_FALSE(fs::exists(site.job.staging_dir));
  EXPECT_FALSE(read_breadcrumb(local)->detail);
  EXPECT_TRUE(log.contains("[update] mover cleanup — backup removed: true, staging removed: true"));
  EXPECT_TRUE(log.contains("[exit] exit path=update-mover-finished"));

  // A second launch while a mover copy runs from the mover folder cannot replace it.
  const fs::path copy = mover_dir(local) / kMoverExeName;
  fs::remove(copy);
  fs::copy_file("/bin/sleep", copy);
  pid_t busy = ::fork();
  if (busy == 0) {
    ::execl(copy.c_str(), "mover", "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(runs_from(busy, copy));
  auto second = launch_mover(site.job, testing::sorvane_executable(), local);
  ::kill(busy, SIGKILL);
  ::waitpid(busy, nullptr, 0);
  ASSERT_TRUE(second.is_err());
  EXPECT_EQ(display_update_error(second.error()), "mover_not_launched (copy:executable file busy)");
}

TEST(MoverProcess, CommandLineFormsAndAnUnreadableJob) {
  TempDir dir;
  ForensicCapture log;
  testing::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  const fs::path job = dir / "swap-job.json";
  write_all(job, "{\"install_dir\": \"/\"}");
  auto run_with = [&](std::vector<std::string> args) {
    auto pid = spawn_program(testing::sorvane_executable(), args);
    EXPECT_TRUE(pid.is_ok());
    int status = -1;
    ::waitpid(static_cast<pid_t>(pid.value()), &status, 0);
    return status;
  };
  EXPECT_EQ(run_with({"--sorvane-apply-update=" + job.string()}), 0);
  EXPECT_EQ(log.matching("[update] mover started with an unreadable job file at " + job.string() +
                         " — doing nothing")
                .size(),
            1u);
  EXPECT_EQ(run_with({"--sorvane-apply-update", (dir / "absent.json").string()}), 0);
  EXPECT_TRUE(log.contains("unreadable job file at " + (dir / "absent.json").string()));
  // No value: not the mover. (A bare "=" neither; the normal start would run, so only the pure
  // reading is checked here.)
  const std::vector<std::string> last = {"sorvane", "--sorvane-apply-update"};
  EXPECT_FALSE(mover_mode(last));
  EXPECT_FALSE(mover_mode({"sorvane", "--sorvane-apply-update="}));
}

}  // namespace
}  // namespace sorvane::update
