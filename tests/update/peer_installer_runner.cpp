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
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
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

// This machine's architecture as dpkg names it.
std::string machine_architecture() {
  FILE* p = ::popen("dpkg --print-architecture", "r");
  std::string out;
  if (p == nullptr) return out;
  char buf[64];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// An architecture dpkg knows that is not this machine's.
std::string other_architecture() { return machine_architecture() == "arm64" ? "amd64" : "arm64"; }

struct Control {
  std::string package = "sorvane";
  std::string version = "0.3.120";
  std::string architecture = machine_architecture();
};

// A real .deb (dpkg-deb --build) with the given control fields, holding the program as a script
// that notes it was started as the new build.
void build_deb(const fs::path& scratch, const fs::path& deb, const Control& c) {
  fs::remove_all(scratch);
  write_script(scratch / "opt/sorvane/sorvane-desktop", program_script("new"));
  fs::create_directories(scratch / "DEBIAN");
  write_all(scratch / "DEBIAN/control", "Package: " + c.package + "\nVersion: " + c.version +
                                            "\nArchitecture: " + c.architecture +
                                            "\nMaintainer: Test <t@example.org>\nDescription: test package\n");
  for (const fs::path& d : {scratch, scratch / "DEBIAN"}) ::chmod(d.c_str(), 0755);  // as dpkg-deb demands
  fs::create_directories(deb.parent_path());
  std::string cmd =
      "dpkg-deb --root-owner-group --build '" + scratch.string() + "' '" + deb.string() + "' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The folders of one runner case: the .deb, dpkg's database with the installed version, the
// stand-in pkexec and apt-get, the fake root with the old program, the breadcrumb and the job.
struct RunnerWorld {
  TempDir dir;
  fs::path bin = dir / "bin";
  fs::path root = dir / "fakeroot";
  fs::path exe = root / "opt/sorvane/sorvane-desktop";
  fs::path deb = dir / "data/updates/sorvane_0.3.120_amd64.deb";
  fs::path admin = dir / "dpkg";
  fs::path record = dir / "pkexec-args";
  fs::path apt_record = dir / "apt-args";
  fs::path handed = dir / "handed.deb";
  fs::path marker = dir / "relaunched";
  std::string digest;

  explicit RunnerWorld(const Control& control = {}) {
    build_deb(dir / "debroot", deb, control);
    digest = sha256_file(deb).value();
    installed("0.3.119");
    write_script(exe, program_script("old"));
    // The prompt dismissed (126) or refused (127) ends here; otherwise, while "the prompt is
    // open", the package may be swapped, then the privileged step runs.
    write_script(bin / "pkexec",
                 "#!/bin/sh\n"
                 "echo \"$@\" > \"$PKEXEC_RECORD\"\n"
                 "case \"${PKEXEC_EXIT:-0}\" in 126|127) exit \"$PKEXEC_EXIT\" ;; esac\n"
                 "[ -z \"$SWAP_DURING_PROMPT\" ] || printf 'another package' > \"$3\"\n"
                 // Root's temporary folder nearly full: a 1 MiB tmpfs over /tmp, seen by the
                 // step alone. The program is held open first and started through its descriptor,
                 // for a build folder under /tmp is hidden by the tmpfs.
                 "[ -z \"$SMALL_TMP\" ] || exec unshare --map-root-user --mount sh -c "
                 "'exec 3<\"$1\" && shift && mount -t tmpfs -o size=1m sorvane-test /tmp && "
                 "exec /proc/self/fd/3 \"$@\"' sh \"$@\"\n"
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
  // dpkg's record of the installed program: at `version`, or none installed.
  void installed(const std::optional<std::string>& version) const {
    fs::create_directories(admin / "info");
    write_all(admin / "status",
              version ? "Package: sorvane\nStatus: install ok installed\nVersion: " + *version +
                            "\nArchitecture: " + machine_architecture() +
                            "\nMaintainer: Test <t@example.org>\nDescription: test package\n\n"
                      : std::string());
  }
  // `size`: the size the job names, the package's own by default.
  std::string job(const std::optional<std::string>& sha256, bool with_to = true,
                  std::optional<std::uint64_t> size = std::nullopt) const {
    std::string j = "{\n  \"package\": \"" + deb.string() + "\",\n  \"relaunch_exe\": \"" + exe.string() +
                    "\",\n  \"from\": \"0.3.119\"";
    if (with_to) j += ",\n  \"to\": \"0.3.120\"";
    if (sha256) {
      j += ",\n  \"sha256\": \"" + *sha256 + "\",\n  \"size\": " + std::to_string(size.value_or(fs::file_size(deb)));
    }
    return j + "\n}";
  }
  // `pkexec_exit`: 126 or 127 end at the prompt; `apt_exit`: apt-get's own code.
  std::map<std::string, std::string> vars(int pkexec_exit, int apt_exit = 0, bool swap_during_prompt = false,
                                          bool small_tmp = false) const {
    std::map<std::string, std::string> v = {{"SORVANE_DEV_PKEXEC", (bin / "pkexec").string()},
                                            {"SORVANE_DEV_ROOT_STEP", (testing::binary_dir() / "sorvane").string()},
                                            {"SORVANE_DEV_APT_GET", (bin / "apt-get").string()},
                                            {"SORVANE_DEV_DPKG_ADMIN_DIR", admin.string()},
                                            {"PKEXEC_EXIT", std::to_string(pkexec_exit)},
                                            {"PKEXEC_RECORD", record.string()},
                                            {"APT_EXIT", std::to_string(apt_exit)},
                                            {"APT_RECORD", apt_record.string()},
                                            {"APT_HANDED", handed.string()},
                                            {"FAKE_ROOT", root.string()},
                                            {"RELAUNCH_MARKER", marker.string()}};
    if (swap_during_prompt) v["SWAP_DURING_PROMPT"] = "1";
    if (small_tmp) v["SMALL_TMP"] = "1";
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
    Control control = {};  // the package the job names, with figures that match it
    std::optional<std::uint64_t> job_size = std::nullopt;  // a size of its own in the job
  };
  const std::string not_ours = "[update] installer runner — the privileged step REFUSED ";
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
      // A job rewritten by something running as the user, naming a package of its own with that
      // package's true figures: the privileged step reads what the package is and refuses it.
      {"another program's package", 0, 0, Swap::no, "old", "installer_not_started:invalid data", not_ours.c_str(),
       Control{"sorvane-helper", "0.3.120", machine_architecture()}},
      {"the installed version again", 0, 0, Swap::no, "old", "installer_not_started:invalid data", not_ours.c_str(),
       Control{"sorvane", "0.3.119", machine_architecture()}},
      // A job rewritten to name a size no package of ours has, with the package's true digest.
      {"a size above the bound", 0, 0, Swap::no, "old", "installer_not_started:file too large",
       "[update] installer runner — the privileged step REFUSED {deb}: the job names 536870913 bytes, above the "
       "536870912 bytes a package may have — not handed to the installer",
       {}, kRootStepMaxPackage + 1},
  };
  for (const auto& row : rows) {
    RunnerWorld w(row.control);
    LaunchEnv env(w.dir / "session");
    const fs::path data = env.home / ".local/share/Sorvane";
    ASSERT_TRUE(write_breadcrumb(data, Breadcrumb{"0.3.119", "0.3.120", PackageKind::msi, "2026-01-01T00:00:00Z", std::nullopt})
                    .is_ok());
    const std::string crumb_before = read_all(data / "update-pending.json");
    const std::uint64_t verified_size = row.job_size.value_or(fs::file_size(w.deb));
    write_all(w.dir / "install-job.json", w.job(w.digest, true, row.job_size));
    if (row.swap == Swap::before_the_runner) write_all(w.deb, "a different package with the same name");

    Launched p(env, w.dir / "log.txt", w.vars(row.pkexec_exit, row.apt_exit, row.swap == Swap::during_the_prompt),
               {"--sorvane-run-installer", (w.dir / "install-job.json").string()});
    ASSERT_EQ(p.wait(30s), 0) << row.why << p.stderr_text();
    std::string log_text = row.log;
    if (auto at = log_text.find("{deb}"); at != std::string::npos) log_text.replace(at, 5, w.deb.string());
    EXPECT_TRUE(p.wait_for_log(log_text, 30s)) << row.why;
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
    const bool installer_ran = row.swap == Swap::no && row.pkexec_exit == 0 && row.control.package == "sorvane" &&
                               row.control.version == "0.3.120" && !row.job_size;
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

// What the privileged step is asked: the package, its size and digest as the job gave them, and
// the environment pkexec would give it besides the stand-ins.
struct StepCall {
  std::string package, size, sha256;
  std::map<std::string, std::string> env;
};

// The privileged step through the real executable, run as root (as pkexec runs it; PKEXEC_UID
// names the user who asked when a case sets it). It installs only a copy that is the verified
// package and, read from that copy's own control fields, this program's package for this
// machine at a version newer than the installed one; whatever it refuses, its message never
// tells the length or digest of what it read.
TEST(RootInstallStep, TheRealProgramInstallsOnlyThisProgramsNextVersion) {
  const std::string arch = machine_architecture();
  struct Row {
    const char* why;
    Control control;
    std::function<void(RunnerWorld&, StepCall&)> change;
    int code;
    std::string says = {};  // the refusal's whole line, {deb} standing for the package's path
  };
  const auto same = [](RunnerWorld&, StepCall&) {};
  const auto own_figures = [](const fs::path& p, StepCall& c) {
    c.size = std::to_string(fs::file_size(p));
    c.sha256 = sha256_file(p).value();
  };
  const std::vector<Row> rows = {
      {"the verified package, newer than the installed one", {}, same, 0},
      {"another program's package", {"sorvane-helper", "0.3.120", arch}, same, kRootStepNotOurs},
      {"built for another machine", {"sorvane", "0.3.120", other_architecture()}, same, kRootStepNotOurs},
      {"the installed version", {"sorvane", "0.3.119", arch}, same, kRootStepNotOurs},
      {"an older version", {"sorvane", "0.3.118", arch}, same, kRootStepNotOurs},
      {"nothing installed to update", {}, [](RunnerWorld& w, StepCall&) { w.installed(std::nullopt); },
       kRootStepNotOurs},
      {"not a package at all", {}, [&](RunnerWorld& w, StepCall& c) {
         write_all(w.deb, "#!/bin/sh\necho not a package\n");
         own_figures(w.deb, c);
       }, kRootStepNotOurs},
      {"another length", {}, [](RunnerWorld& w, StepCall& c) { c.size = std::to_string(fs::file_size(w.deb) + 1); },
       kRootStepMismatch},
      {"same length, other bytes", {}, [](RunnerWorld& w, StepCall&) {
         std::string bytes = read_all(w.deb);
         bytes[bytes.size() / 2] ^= 1;
         write_all(w.deb, bytes);
       }, kRootStepMismatch},
      {"a link to the verified package", {}, [](RunnerWorld& w, StepCall&) {
         fs::rename(w.deb, w.dir / "real.deb");
         fs::create_symlink(w.dir / "real.deb", w.deb);
       }, kRootStepMismatch},
      {"gone", {}, [](RunnerWorld& w, StepCall&) { fs::remove(w.deb); }, kRootStepMismatch},
      {"a file of another user", {},
       [](RunnerWorld& w, StepCall&) { ASSERT_EQ(::chown(w.deb.c_str(), 4242, 4242), 0); }, kRootStepMismatch},
      {"asked by another user than the file's owner", {},
       [](RunnerWorld&, StepCall& c) { c.env["PKEXEC_UID"] = "4242"; }, kRootStepMismatch},
      {"asked by nobody it can name", {}, [](RunnerWorld&, StepCall& c) { c.env["PKEXEC_UID"] = "root"; },
       kRootStepMismatch},
      // A file root alone may read, named with made-up figures: refused without a word of what
      // it holds.
      {"a root-only file", {}, [](RunnerWorld& w, StepCall& c) {
         write_all(w.deb, std::string(12'345, 's'));
         ::chmod(w.deb.c_str(), 0600);
         c.size = "0";
         c.sha256 = std::string(64, '0');
       }, kRootStepMismatch},
      // Whatever the file holds, a size above the bound is refused before anything is copied.
      {"named with a size above the bound", {}, [](RunnerWorld&, StepCall& c) {
         c.size = std::to_string(kRootStepMaxPackage + 1);
       }, kRootStepTooLarge,
       "[sorvane] root install: {deb} is named with 536870913 bytes, above the 536870912 bytes a package may have "
       "— nothing was installed\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    RunnerWorld w(row.control);
    StepCall call{w.deb.string(), std::to_string(fs::file_size(w.deb)), w.digest, w.vars(0)};
    row.change(w, call);
    // What root could read under that name, which no refusal may tell.
    std::optional<std::string> held_digest;
    std::optional<std::uint64_t> held_size;
    if (fs::is_regular_file(w.deb)) {
      held_digest = sha256_file(w.deb).value();
      held_size = fs::file_size(w.deb);
    }
    LaunchEnv env(w.dir / "session");
    Launched p(env, w.dir / "log.txt", call.env, {"--sorvane-root-install", call.package, call.size, call.sha256});
    ASSERT_EQ(p.wait(60s), row.code) << p.stderr_text();
    const std::string said = p.stderr_text();
    EXPECT_EQ(fs::exists(w.apt_record), row.code == 0) << said;
    if (row.code == 0) {
      // apt-get was given the step's own copy, in its private folder, which is gone again.
      const std::string asked = read_all(w.apt_record);
      EXPECT_EQ(asked.rfind("install -y /tmp/sorvane-install-", 0), 0u) << asked;
      EXPECT_EQ(sha256_file(w.handed).value(), w.digest);
      const fs::path copy(asked.substr(std::string("install -y ").size(), asked.size() - 11));
      EXPECT_FALSE(fs::exists(copy.parent_path())) << copy;
      continue;
    }
    EXPECT_NE(said.find("nothing was installed"), std::string::npos) << said;
    if (!row.says.empty()) {
      // The whole line is known, so it tells nothing beyond it.
      std::string says = row.says;
      says.replace(says.find("{deb}"), 5, call.package);
      EXPECT_EQ(said, says);
      continue;
    }
    // The path is the caller's own text; nothing else in the message may carry the figures.
    std::string beside_path = said;
    for (std::size_t at; (at = beside_path.find(call.package)) != std::string::npos;) {
      beside_path.erase(at, call.package.size());
    }
    if (held_digest) {
      EXPECT_EQ(beside_path.find(*held_digest), std::string::npos) << said;
    }
    if (held_size && *held_size != std::stoull(call.size)) {
      EXPECT_EQ(beside_path.find(std::to_string(*held_size)), std::string::npos) << said;
    }
  }
}

// A FIFO under the package's name is never opened: a writer waiting on it stays waiting.
TEST(RootInstallStep, AFifoInPlaceOfThePackageIsNeverOpened) {
  RunnerWorld w;
  const std::string size = std::to_string(fs::file_size(w.deb));
  fs::remove(w.deb);
  ASSERT_EQ(::mkfifo(w.deb.c_str(), 0600), 0);
  std::atomic<bool> released_by_test{false};
  std::atomic<bool> opened_by_someone_else{false};
  std::thread writer([&] {
    int fd = ::open(w.deb.c_str(), O_WRONLY | O_CLOEXEC);
    if (!released_by_test) opened_by_someone_else = true;
    if (fd >= 0) ::close(fd);
  });
  LaunchEnv env(w.dir / "session");
  Launched p(env, w.dir / "log.txt", w.vars(0), {"--sorvane-root-install", w.deb.string(), size, w.digest});
  EXPECT_EQ(p.wait(60s), kRootStepMismatch) << p.stderr_text();
  released_by_test = true;
  int reader = ::open(w.deb.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (reader >= 0) ::close(reader);
  EXPECT_FALSE(opened_by_someone_else);
  EXPECT_FALSE(fs::exists(w.apt_record));
}

// A file longer than the verified size is read one byte past it and no further: the step runs
// with a file-size limit far below the file's length, which a whole copy would run into.
TEST(RootInstallStep, AFileLongerThanItsSizeIsNotCopiedWhole) {
  RunnerWorld w;
  const std::uint64_t verified = fs::file_size(w.deb);
  fs::resize_file(w.deb, 256ull << 20);  // sparse: no disk is used for it
  // The child inherits the limit; this process has it only while the child is started.
  struct FileSizeLimit {
    struct rlimit before {};
    bool set = false;
    explicit FileSizeLimit(rlim_t bytes) {
      if (::getrlimit(RLIMIT_FSIZE, &before) != 0) return;
      struct rlimit small = before;
      small.rlim_cur = bytes;
      set = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
      if (set) ::setrlimit(RLIMIT_FSIZE, &before);
    }
  };
  LaunchEnv env(w.dir / "session");
  std::optional<Launched> p;
  {
    FileSizeLimit limit(4ull << 20);
    ASSERT_TRUE(limit.set);
    p.emplace(env, w.dir / "log.txt", w.vars(0),
              std::vector<std::string>{"--sorvane-root-install", w.deb.string(), std::to_string(verified), w.digest});
  }
  // Ended by the limit's signal, the step would have no exit code.
  EXPECT_EQ(p->wait(60s), kRootStepMismatch) << p->stderr_text();
  EXPECT_FALSE(fs::exists(w.apt_record));
}

// Root's temporary folder with too little room for the copy and the margin it leaves: the
// stand-in pkexec starts the step in a mount namespace of its own, over whose /tmp a 1 MiB tmpfs
// is mounted. The case's files lie outside /tmp, so the step still sees the package; the copy
// (a few KiB) would fit, the margin would not.
TEST(InstallerRunner, TheStepCopiesNothingWhereRootsTemporaryFolderLacksRoom) {
  if (std::system("unshare --map-root-user --mount true 2>/dev/null") != 0) {
    GTEST_SKIP() << "unprivileged user and mount namespaces are not available here";
  }
  std::optional<RunnerWorld> world;
  {
    ScopedEnv outside_tmp("TMPDIR", "/var/tmp");
    world.emplace();
  }
  RunnerWorld& w = *world;
  ASSERT_NE(w.dir.path().string().rfind("/tmp/", 0), 0u) << w.dir.path();
  LaunchEnv env(w.dir / "session");
  const fs::path data = env.home / ".local/share/Sorvane";
  ASSERT_TRUE(
      write_breadcrumb(data, Breadcrumb{"0.3.119", "0.3.120", PackageKind::msi, "2026-01-01T00:00:00Z", std::nullopt})
          .is_ok());
  write_all(w.dir / "install-job.json", w.job(w.digest));
  const std::uint64_t size = fs::file_size(w.deb);

  Launched p(env, w.dir / "log.txt", w.vars(0, 0, false, true),
             {"--sorvane-run-installer", (w.dir / "install-job.json").string()});
  ASSERT_EQ(p.wait(30s), 0) << p.stderr_text();
  EXPECT_TRUE(p.wait_for_log("[update] installer runner — the privileged step REFUSED " + w.deb.string() +
                                 ": root's temporary folder lacks room for " + std::to_string(size) +
                                 " bytes with 67108864 bytes to spare — not handed to the installer",
                             30s));
  // The step's own line names the folder and the figures it compared, counted on the tmpfs.
  const std::string said = p.stderr_text();
  const std::string head = "[sorvane] root install: /tmp has ";
  const std::string tail = " bytes free, too few for a copy of " + std::to_string(size) +
                           " bytes with 67108864 bytes to spare — nothing was installed\n";
  const auto at = said.find(head);
  ASSERT_NE(at, std::string::npos) << said;
  const auto end = said.find(tail, at);
  ASSERT_NE(end, std::string::npos) << said;
  EXPECT_LE(std::stoull(said.substr(at + head.size(), end - at - head.size())), 1ull << 20) << said;
  ASSERT_TRUE(wait_for_file(w.marker, 60s));
  EXPECT_EQ(read_all(w.marker), "old\n");
  EXPECT_FALSE(fs::exists(w.apt_record));
  EXPECT_EQ(read_breadcrumb(data)->detail, "installer_not_started:no storage space");
}

// The step's arguments are read strictly.
TEST(RootInstallStep, MalformedArgumentsAreRefused) {
  RunnerWorld w;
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
    ScopedEnv admin("SORVANE_DEV_DPKG_ADMIN_DIR", w.admin.string());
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
