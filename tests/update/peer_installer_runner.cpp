// The installer runner through the real executable ("--sorvane-run-installer <job>"), with
// stand-ins for pkexec and apt-get named through the development switches: the stand-in pkexec
// runs the privileged step it is asked for (the real executable's "--sorvane-root-install", as
// this user) unless the case has the prompt dismissed or refused, and may swap the package while
// "the prompt is open"; the stand-in apt-get checks it was asked to install one file, keeps a copy
// of what it was given and unpacks the real .deb (built here with dpkg-deb) into a fake root. The
// relaunched program is the .deb's own executable (or the old one left in the fake root), a
// script that leaves a marker. Plus the waits of the mode, run in this process with short limits,
// and the privileged step on its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/forensic_capture.hpp"
#include "support/launch.hpp"
#include "support/test_env.hpp"
#include "update/breadcrumb.hpp"
#include "update/download.hpp"
#include "update/installer_runner.hpp"
#include "update/privileged_install.hpp"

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
  fs::path apt_record = dir / "apt-args";
  fs::path handed = dir / "handed.deb";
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
    // The prompt dismissed (126) or refused (127) ends here; otherwise, while "the prompt is
    // open", the package may be swapped, then the privileged step runs.
    write_script(bin / "pkexec",
                 "#!/bin/sh\n"
                 "echo \"$@\" > \"$PKEXEC_RECORD\"\n"
                 "case \"${PKEXEC_EXIT:-0}\" in 126|127) exit \"$PKEXEC_EXIT\" ;; esac\n"
                 "[ -z \"$SWAP_DURING_PROMPT\" ] || printf 'another package' > \"$3\"\n"
                 "exec \"$@\"\n");
    // Asked for anything but the install of one package file, it fails loudly.
    write_script(bin / "apt-get",
                 "#!/bin/sh\n"
                 "echo \"$@\" > \"$APT_RECORD\"\n"
                 "[ \"$1\" = install ] && [ \"$2\" = -y ] && [ $# = 3 ] || exit 99\n"
                 "cp \"$3\" \"$APT_HANDED\"\n"
                 "case \"${APT_EXIT:-0}\" in 0) dpkg-deb -x \"$3\" \"$FAKE_ROOT\" || exit 98 ;; esac\n"
                 "exit \"${APT_EXIT:-0}\"\n");
  }
  std::string job(const std::optional<std::string>& sha256, bool with_to = true) const {
    std::string j = "{\n  \"package\": \"" + deb.string() + "\",\n  \"relaunch_exe\": \"" + exe.string() +
                    "\",\n  \"from\": \"0.3.119\"";
    if (with_to) j += ",\n  \"to\": \"0.3.120\"";
    if (sha256) j += ",\n  \"sha256\": \"" + *sha256 + "\",\n  \"size\": " + std::to_string(fs::file_size(deb));
    return j + "\n}";
  }
  // `pkexec_exit`: 126 or 127 end at the prompt; `apt_exit`: apt-get's own code.
  std::map<std::string, std::string> vars(int pkexec_exit, int apt_exit = 0, bool swap_during_prompt = false) const {
    std::map<std::string, std::string> v = {{"SORVANE_DEV_PKEXEC", (bin / "pkexec").string()},
                                            {"SORVANE_DEV_ROOT_STEP", (testing::binary_dir() / "sorvane").string()},
                                            {"SORVANE_DEV_APT_GET", (bin / "apt-get").string()},
                                            {"PKEXEC_EXIT", std::to_string(pkexec_exit)},
                                            {"PKEXEC_RECORD", record.string()},
                                            {"APT_EXIT", std::to_string(apt_exit)},
                                            {"APT_RECORD", apt_record.string()},
                                            {"APT_HANDED", handed.string()},
                                            {"FAKE_ROOT", root.string()},
                                            {"RELAUNCH_MARKER", marker.string()}};
    if (swap_during_prompt) v["SWAP_DURING_PROMPT"] = "1";
    return v;
  }
};

TEST(InstallerRunner, TheRealProgramHandsTheVerifiedPackageToTheInstaller) {
  enum class Swap { no, before_the_runner, during_the_prompt };
  struct Row {
    const char* why;
    int pkexec_exit;
    int apt_exit;
    Swap swap;
    std::string relaunch;  // the build that was started again
    std::optional<std::string> detail;
    const char* log;
  };
  const std::vector<Row> rows = {
      {"installed", 0, 0, Swap::no, "new", std::nullopt, "[update] installer runner — pkexec exited with 0 (success)"},
      {"password prompt dismissed", kPkexecDismissed, 0, Swap::no, "old", "installer_refused:126",
       "[update] installer runner — pkexec exited with 126 (NOT a success)"},
      {"not authorized", kPkexecNotAuthorized, 0, Swap::no, "old", "installer_refused:127",
       "pkexec exited with 127 (NOT a success)"},
      {"apt-get failed", 0, 100, Swap::no, "old", "installer_refused:100", "pkexec exited with 100 (NOT a success)"},
      {"package swapped before the prompt", 0, 0, Swap::before_the_runner, "old", "installer_not_started:invalid data",
       "is not the verified package"},
      {"package swapped during the prompt", 0, 0, Swap::during_the_prompt, "old",
       "installer_not_started:invalid data", "changed before the privileged step copied it"},
  };
  for (const auto& row : rows) {
    RunnerWorld w;
    LaunchEnv env(w.dir / "session");
    const fs::path data = env.home / ".local/share/Sorvane";
    ASSERT_TRUE(write_breadcrumb(data, Breadcrumb{"0.3.119", "0.3.120", PackageKind::msi, "2026-01-01T00:00:00Z", std::nullopt})
                    .is_ok());
    const std::string crumb_before = read_all(data / "update-pending.json");
    const std::uint64_t verified_size = fs::file_size(w.deb);
    write_all(w.dir / "install-job.json", w.job(w.digest));
    if (row.swap == Swap::before_the_runner) write_all(w.deb, "a different package with the same name");

    Launched p(env, w.dir / "log.txt", w.vars(row.pkexec_exit, row.apt_exit, row.swap == Swap::during_the_prompt),
               {"--sorvane-run-installer", (w.dir / "install-job.json").string()});
    ASSERT_EQ(p.wait(30s), 0) << row.why << p.stderr_text();
    EXPECT_TRUE(p.wait_for_log(row.log, 30s)) << row.why;
    EXPECT_TRUE(p.wait_for_log("update-mover-finished", 30s)) << row.why;
    ASSERT_TRUE(wait_for_file(w.marker, 60s)) << row.why;
    EXPECT_EQ(read_all(w.marker), row.relaunch + "\n") << row.why;
    // The prompt names the installed program's privileged step, with the figures it checks.
    EXPECT_EQ(fs::exists(w.record), row.swap != Swap::before_the_runner) << row.why;
    if (row.swap != Swap::before_the_runner) {
      EXPECT_EQ(read_all(w.record), (testing::binary_dir() / "sorvane").string() + " --sorvane-root-install " +
                                        w.deb.string() + " " + std::to_string(verified_size) + " " + w.digest +
                                        "\n")
          << row.why;
    }
    // apt-get was given the privileged step's own copy, never the user's file, and only when the
    // copy was the verified package.
    const bool installer_ran = row.swap == Swap::no && row.pkexec_exit == 0;
    EXPECT_EQ(fs::exists(w.apt_record), installer_ran) << row.why;
    if (installer_ran) {
      const std::string asked = read_all(w.apt_record);
      EXPECT_EQ(asked.rfind("install -y /tmp/sorvane-install-", 0), 0u) << asked;
      EXPECT_EQ(asked.find(w.deb.string()), std::string::npos) << asked;
      EXPECT_EQ(sha256_file(w.handed).value(), w.digest) << row.why;
      // The private folder is gone again.
      const fs::path copy(asked.substr(std::string("install -y ").size(), asked.size() - 11));
      EXPECT_FALSE(fs::exists(copy.parent_path())) << copy;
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

// The privileged step on its own: the copy it installs is checked, whatever the user's file
// holds by then, and its arguments are read strictly.
TEST(RootInstallStep, InstallsOnlyACopyThatIsTheVerifiedPackage) {
  RunnerWorld w;
  const std::uint64_t size = fs::file_size(w.deb);
  ScopedEnv record("APT_RECORD", w.apt_record.string());
  ScopedEnv handed("APT_HANDED", w.handed.string());
  ScopedEnv root("FAKE_ROOT", w.root.string());
  ScopedEnv code("APT_EXIT", "0");
  RootInstallSettings settings;
  settings.private_parent = w.dir / "private";
  settings.apt_get = w.bin / "apt-get";
  fs::create_directories(settings.private_parent);

  EXPECT_EQ(root_install(w.deb, size, w.digest, settings), 0);
  EXPECT_EQ(sha256_file(w.handed).value(), w.digest);
  EXPECT_TRUE(fs::is_empty(settings.private_parent));
  fs::remove(w.apt_record);

  struct Row {
    const char* why;
    std::function<void()> change;
    std::uint64_t size;
    int code;
  };
  const std::vector<Row> rows = {
      {"another length", [] {}, size + 1, kRootStepMismatch},
      {"same length, other bytes", [&] {
         std::string bytes = read_all(w.deb);
         bytes[bytes.size() / 2] ^= 1;
         write_all(w.deb, bytes);
       }, size, kRootStepMismatch},
      {"a link to the verified package", [&] {
         fs::rename(w.deb, w.dir / "real.deb");
         fs::create_symlink(w.dir / "real.deb", w.deb);
       }, size, kRootStepMismatch},
      {"gone", [&] { fs::remove(w.deb); }, size, kRootStepMismatch},
  };
  for (const auto& row : rows) {
    row.change();
    EXPECT_EQ(root_install(w.deb, row.size, w.digest, settings), row.code) << row.why;
    EXPECT_FALSE(fs::exists(w.apt_record)) << row.why;
    EXPECT_TRUE(fs::is_empty(settings.private_parent)) << row.why;
  }

  EXPECT_EQ(root_install_mode({"sorvane"}), std::nullopt);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sorvane", "--sorvane-root-install", w.deb.string(), "12"},
        {"sorvane", "--sorvane-root-install", "relative.deb", "12", w.digest},
        {"sorvane", "--sorvane-root-install", w.deb.string(), "-1", w.digest},
        {"sorvane", "--sorvane-root-install", w.deb.string(), "12", std::string(64, 'A')}}) {
    EXPECT_EQ(root_install_mode(args), kRootStepUsage) << args[2] << " " << args[3];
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
    ScopedEnv pkexec("SORVANE_DEV_PKEXEC", row.installer_on_path ? (w.bin / "pkexec").string()
                                                                 : std::string("/nonexistent/pkexec"));
    ScopedEnv step("SORVANE_DEV_ROOT_STEP", (testing::binary_dir() / "sorvane").string());
    ScopedEnv apt("SORVANE_DEV_APT_GET", (w.bin / "apt-get").string());
    ScopedEnv code("PKEXEC_EXIT", "0");
    ScopedEnv record("PKEXEC_RECORD", w.record.string());
    ScopedEnv apt_record("APT_RECORD", w.apt_record.string());
    ScopedEnv handed("APT_HANDED", w.handed.string());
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
