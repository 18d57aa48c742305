// The installer runner through the real executable ("--sorvane-run-installer <job>") with a
// stand-in `pkexec` first on PATH: a script that checks it was asked for apt-get's install of
// the package, unpacks the real .deb (built here with dpkg-deb) into a fake root on success, and
// exits with the code the case chooses. The relaunched program is the .deb's own executable (or
// the old one left in the fake root), a script that leaves a marker. Plus the waits of the mode,
// run in this process with short limits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/forensic_capture.hpp"
#include "support/launch.hpp"
#include "support/test_env.hpp"
#include "update/breadcrumb.hpp"
#include "update/download.hpp"
#include "update/installer_runner.hpp"

namespace sorvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ForensicCapture;
using testing::LaunchEnv;
using testing::Launched;
using testing::read_all;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_all;

void write_script(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  write_all(p, text);
  ::chmod(p.c_str(), 0755);
}

// A program that notes which build of it was started.
std::string program_script(const std::string& build) {
  return "#!/bin/sh\necho " + build + " >> \"$RELAUNCH_MARKER\"\n";
}

// Waits for a whole line: the shell creates the marker before `echo` writes into it.
bool wait_for_file(const fs::path& p, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  auto line_written = [&] {
    if (!fs::exists(p)) return false;
    std::string text = read_all(p);
    return !text.empty() && text.back() == '\n';
  };
  while (!line_written()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The folders of one runner case: the .deb, the stand-in pkexec, the fake root with the old
// program, the breadcrumb and the job.
struct RunnerWorld {
  TempDir dir;
  fs::path bin = dir / "bin";
  fs::path root = dir / "fakeroot";
  fs::path exe = root / "opt/sorvane/sorvane-desktop";
  fs::path deb = dir / "data/updates/sorvane_0.3.120_amd64.deb";
  fs::path record = dir / "pkexec-args";
  fs::path marker = dir / "relaunched";
  std::string digest;

  RunnerWorld() {
    const fs::path pkg = dir / "debroot";
    write_script(pkg / "opt/sorvane/sorvane-desktop", program_script("new"));
    fs::create_directories(pkg / "DEBIAN");
    write_all(pkg / "DEBIAN/control",
              "Package: sorvane\nVersion: 0.3.120\nArchitecture: amd64\nMaintainer: Test <t@example.org>\n"
              "Description: test package\n");
    for (const fs::path& d : {pkg, pkg / "DEBIAN"}) ::chmod(d.c_str(), 0755);  // as dpkg-deb demands
    fs::create_directories(deb.parent_path());
    std::string cmd = "dpkg-deb --root-owner-group --build '" + pkg.string() + "' '" + deb.string() + "' >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    digest = sha256_file(deb).value();
    write_script(exe, program_script("old"));
    // Asked for anything but apt-get's install of one package file, it fails loudly.
    write_script(bin / "pkexec",
                 "#!/bin/sh\n"
                 "echo \"$@\" > \"$PKEXEC_RECORD\"\n"
                 "[ \"$1\" = /usr/bin/apt-get ] && [ \"$2\" = install ] && [ \"$3\" = -y ] && [ $# = 4 ] || exit 99\n"
                 "case \"${PKEXEC_EXIT:-0}\" in 0|3010) dpkg-deb -x \"$4\" \"$FAKE_ROOT\" || exit 98 ;; esac\n"
                 "exit \"${PKEXEC_EXIT:-0}\"\n");
  }
  std::string job(const std::optional<std::string>& sha256, bool with_to = true) const {
    std::string j = "{\n  \"package\": \"" + deb.string() + "\",\n  \"relaunch_exe\": \"" + exe.string() +
                    "\",\n  \"from\": \"0.3.119\"";
    if (with_to) j += ",\n  \"to\": \"0.3.120\"";
    if (sha256) j += ",\n  \"sha256\": \"" + *sha256 + "\"";
    return j + "\n}";
  }
  std::map<std::string, std::string> vars(int code) const {
    return {{"PATH", bin.string() + ":" + std::getenv("PATH")},
            {"PKEXEC_EXIT", std::to_string(code)},
            {"PKEXEC_RECORD", record.string()},
            {"FAKE_ROOT", root.string()},
            {"RELAUNCH_MARKER", marker.string()}};
  }
};

TEST(InstallerRunner, TheRealProgramHandsTheVerifiedPackageToTheInstaller) {
  struct Row {
    const char* why;
    int code;
    bool swapped;         // the package changed after it was verified
    std::string relaunch;  // the build that was started again
    std::optional<std::string> detail;
    const char* log;
  };
  const std::vector<Row> rows = {
      {"installed", 0, false, "new", std::nullopt, "[update] installer runner — pkexec exited with 0 (success)"},
      {"password prompt dismissed", kPkexecDismissed, false, "old", "installer_refused:126",
       "[update] installer runner — pkexec exited with 126 (NOT a success)"},
      {"not authorized", kPkexecNotAuthorized, false, "old", "installer_refused:127", "pkexec exited with 127 (NOT a success)"},
      {"apt-get failed", 100, false, "old", "installer_refused:100", "pkexec exited with 100 (NOT a success)"},
      {"package swapped before the prompt", 0, true, "old", "installer_not_started:invalid data",
       "is not the verified package"},
  };
  for (const auto& row : rows) {
    RunnerWorld w;
    LaunchEnv env(w.dir / "session");
    const fs::path data = env.home / ".local/share/Sorvane";
    ASSERT_TRUE(write_breadcrumb(data, Breadcrumb{"0.3.119", "0.3.120", PackageKind::msi, "2026-01-01T00:00:00Z", std::nullopt})
                    .is_ok());
    const std::string crumb_before = read_all(data / "update-pending.json");
    write_all(w.dir / "install-job.json", w.job(w.digest));
    if (row.swapped) write_all(w.deb, "a different package with the same name");

    Launched p(env, w.dir / "log.txt", w.vars(row.code), {"--sorvane-run-installer", (w.dir / "install-job.json").string()});
    ASSERT_EQ(p.wait(30s), 0) << row.why << p.stderr_text();
    EXPECT_TRUE(p.wait_for_log(row.log, 30s)) << row.why;
    EXPECT_TRUE(p.wait_for_log("update-mover-finished", 30s)) << row.why;
    ASSERT_TRUE(wait_for_file(w.marker, 60s)) << row.why;
    EXPECT_EQ(read_all(w.marker), row.relaunch + "\n") << row.why;
    EXPECT_EQ(fs::exists(w.record), !row.swapped) << row.why;
    if (!row.swapped) {
      EXPECT_EQ(read_all(w.record), "/usr/bin/apt-get install -y " + w.deb.string() + "\n");
    }
    if (row.detail) {
      EXPECT_EQ(read_breadcrumb(data)->detail, row.detail) << row.why;
    } else {
      EXPECT_EQ(read_all(data / "update-pending.json"), crumb_before) << row.why;
    }
    // No window, no instance claim.
    EXPECT_FALSE(p.wait_for_log("instance identity claimed", 10ms)) << row.why;
  }
}

TEST(InstallerRunner, UnreadableJobsRunNothing) {
  for (bool with_to : {false, true}) {
    RunnerWorld w;
    LaunchEnv env(w.dir / "session");
    // Without "to", or without the digest the package was verified with.
    write_all(w.dir / "install-job.json", with_to ? w.job(std::nullopt) : w.job(w.digest, false));
    Launched p(env, w.dir / "log.txt", w.vars(0), {"--sorvane-run-installer=" + (w.dir / "install-job.json").string()});
    ASSERT_EQ(p.wait(30s), 0) << p.stderr_text();
    if (with_to) {
      EXPECT_TRUE(p.wait_for_log("is not the verified package (the job names no digest)", 30s));
    } else {
      EXPECT_TRUE(p.wait_for_log("[update] installer runner started with an unreadable job file at " +
                                     (w.dir / "install-job.json").string() + " — doing nothing",
                                 1s));
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(fs::exists(w.marker));
    }
    EXPECT_FALSE(fs::exists(w.record));
  }
}

// The relaunch waits for the old instance's lock file to be free: a program started while the
// old one still holds it would only summon the old one and leave.
TEST(InstallerRunner, RelaunchWaitsForTheOldInstanceToLetGoOfItsLock) {
  RunnerWorld w;
  LaunchEnv env(w.dir / "session");
  write_all(w.dir / "install-job.json", w.job(w.digest));
  fs::create_directories(env.lock_folder());
  const fs::path lock = env.lock_folder() / "Sorvane.SingleInstance.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

  Launched p(env, w.dir / "log.txt", w.vars(0), {"--sorvane-run-installer", (w.dir / "install-job.json").string()});
  ASSERT_TRUE(p.wait_for_log("pkexec exited with 0", 60s)) << p.stderr_text();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(w.marker)) << "relaunched while the old instance held its lock";
  ::close(fd);
  ASSERT_TRUE(wait_for_file(w.marker, 60s));
  EXPECT_EQ(read_all(w.marker), "new\n");
  EXPECT_EQ(p.wait(10s), 0);
}

// The waits of the mode with short limits, in this process.
TEST(InstallerRunner, ProgramToRestartThatComesLateOrNeverAndAMissingInstaller) {
  struct Row {
    const char* why;
    bool installer_on_path;
    std::optional<std::chrono::milliseconds> exe_after;  // none: never
    std::optional<std::string> detail;
    std::string relaunch;
  };
  const std::vector<Row> rows = {
      {"late", true, 400ms, std::nullopt, "late\n"},
      {"never", true, std::nullopt, "not_relaunched:missing_exe:0", ""},
      {"no installer", false, 0ms, "installer_not_started:entity not found", "late\n"},
  };
  for (const auto& row : rows) {
    RunnerWorld w;
    fs::remove(w.exe);
    const fs::path data = w.dir / "data";
    ASSERT_TRUE(write_breadcrumb(data, Breadcrumb{"0.3.119", "0.3.120", PackageKind::msi, "S", std::nullopt}).is_ok());
    write_all(w.dir / "install-job.json", w.job(w.digest));
    ScopedEnv path("PATH", row.installer_on_path ? w.bin.string() + ":/usr/bin:/bin" : std::string("/nonexistent"));
    ScopedEnv code("PKEXEC_EXIT", "0");
    ScopedEnv record("PKEXEC_RECORD", w.record.string());
    ScopedEnv root("FAKE_ROOT", (w.dir / "elsewhere").string());  // the package lands elsewhere
    ScopedEnv marker("RELAUNCH_MARKER", w.marker.string());
    std::thread late;
    if (row.exe_after == 0ms) {
      write_script(w.exe, program_script("late"));
    } else if (row.exe_after) {
      late = std::thread([&] {
        std::this_thread::sleep_for(*row.exe_after);
        write_script(w.exe, program_script("late"));
      });
    }
    RunnerSettings s;
    s.app_dir = data;
    s.relaunch_deadline = 1500ms;
    s.relaunch_poll = 50ms;
    s.instance_lock_free = [] { return true; };
    ForensicCapture log;
    EXPECT_TRUE(run_installer_runner({"sorvane", "--sorvane-run-installer", (w.dir / "install-job.json").string()}, s));
    if (late.joinable()) late.join();
    EXPECT_EQ(read_breadcrumb(data)->detail, row.detail) << row.why;
    if (row.relaunch.empty()) {
      EXPECT_TRUE(log.contains("[update] installer runner — " + w.exe.string() + " never appeared; nothing was started"));
    } else {
      ASSERT_TRUE(wait_for_file(w.marker, 30s)) << row.why;
      EXPECT_EQ(read_all(w.marker), row.relaunch) << row.why;
    }
  }
  EXPECT_FALSE(run_installer_runner({"sorvane", "--sorvane-run-installer"}, RunnerSettings{}));
}

}  // namespace
}  // namespace sorvane::update
