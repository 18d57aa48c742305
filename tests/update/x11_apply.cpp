// Self-update end to end on a real X session: an older portable copy of the real program (the
// same objects linked with a lower version) asks the update service stand-in over HTTPS for the
// newest build, downloads the portable package scripts/package.sh made of the current build and
// applies it through its page bridge; it exits, the mover swaps the folder, and the new copy
// starts from the same place, names its version and judges the update completed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/launch.hpp"
#include "support/log_capture.hpp"
#include "support/node_peer.hpp"
#include "support/page_driver.hpp"
#include "support/test_env.hpp"
#include "support/test_tls.hpp"
#include "support/update_packages.hpp"
#include "support/x11_peers.hpp"
#include "update/breadcrumb.hpp"
#include "update/download.hpp"
#include "update/prefs.hpp"

namespace sorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update::fixtures::quoted;
using update::fixtures::run;
using util::Json;
constexpr auto kWait = 60s;

// The package of the current build in the form `kind` ("portable" or "deb"), made by
// scripts/package.sh over a build folder that carries stub files of the local server.
fs::path current_package(const fs::path& work, const std::string& kind) {
  const fs::path build = work / "build";
  fs::create_directories(build / "resources/node_modules/sherpa-onnx-node");
  fs::create_directories(build / "resources/node_modules/sherpa-onnx-linux-x64");
  fs::create_symlink(binary_dir() / "sorvane", build / "sorvane");
  fs::create_directory_symlink(binary_dir() / "ui", build / "ui");
  write_all(build / "node", "#!/bin/sh\nexit 1\n");
  write_all(build / "resources/server.js", "// server\n");
  write_all(build / "resources/package.json", "{}\n");
  write_all(build / "resources/node_modules/sherpa-onnx-node/package.json", "{}\n");
  write_all(build / "resources/node_modules/sherpa-onnx-linux-x64/sherpa-onnx.node", "bin");
  int status = -1;
  std::string printed = run("SORVANE_PACKAGE_DEVELOPMENT_BUILD=1 " + quoted(source_dir() / "scripts/package.sh") + " " + kind + " " + quoted(build) + " " +
                                quoted(work / "out") + " 2>&1",
                            &status);
  EXPECT_EQ(status, 0) << printed;
  return fs::path(printed.substr(0, printed.find_last_not_of('\n') + 1));
}

// The older copy's folder: its executable (named `exe_name`) and the built pages with the driver
// loaded after the page's own scripts.
void place_older_copy(const fs::path& install, const std::string& base, const std::string& exe_name = "sorvane") {
  fs::create_directories(install);
  fs::copy_file(binary_dir() / "tests/update/sorvane_older", install / exe_name);
  fs::permissions(install / exe_name, fs::perms(0755));
  copy_built_pages(install / "ui");
  update::fixtures::write_installation_files(install);
  std::string driver = read_all(source_dir() / "tests/update/fixtures/apply-driver.js");
  for (auto at = driver.find("@BASE@"); at != std::string::npos; at = driver.find("@BASE@")) {
    driver.replace(at, 6, base);
  }
  write_all(install / "ui/sv-apply.js", driver);
  load_in_main_page(install / "ui", {"sv-apply.js"});
}

// Has the update service stand-in at `base` offer `package` (`kind` in its manifest) as the
// newest build, 0.3.119.
void offer_package(NodePeer& server, const std::string& base, const fs::path& package, const std::string& kind,
                   const std::string& digest) {
  const std::string name = package.filename().string();
  Json artifact = {{"kind", kind},
                   {"filename", name},
                   {"sha256", digest},
                   {"size", fs::file_size(package)},
                   {"url", base + "/pkg/" + name}};
  Json manifest = {{"manifest_version", 1},
                   {"generated_at", "2026-01-01T00:00:00Z"},
                   {"platforms", {{"linux-x64", {{"version", "0.3.119"}, {"artifacts", Json::array({artifact})}}}}}};
  ASSERT_TRUE(server.command("manifest", {{"json", manifest}}));
  ASSERT_TRUE(server.command("package", {{"name", name}, {"file", package.string()}}));
}

// The session's data folder, with the pages' own start-up check switched off (it would ask the
// real service), so that only the driver asks.
void without_auto_check(const fs::path& data) {
  fs::create_directories(data);
  update::UpdatePrefs prefs;
  prefs.auto_check = false;
  ASSERT_TRUE(update::write_update_prefs(data, prefs).is_ok());
}

// The number after `prefix` in the first log entry that holds it.
pid_t pid_after(const std::vector<std::string>& log, const std::string& prefix) {
  for (const auto& line : log) {
    auto at = line.find(prefix);
    if (at != std::string::npos) return static_cast<pid_t>(std::atoi(line.c_str() + at + prefix.size()));
  }
  return -1;
}

std::size_t index_of(const std::vector<std::string>& log, const std::string& needle) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].find(needle) != std::string::npos) return i;
  }
  return log.size();
}

bool running(pid_t pid) {
  std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Ends the relaunched copy, which is nobody's child here, whatever the test's outcome.
struct EndRelaunched {
  pid_t pid = -1;
  ~EndRelaunched() {
    if (pid <= 0 || !running(pid)) return;
    ::kill(pid, SIGTERM);
    if (!wait_until([&] { return !running(pid); }, 60s)) ::kill(pid, SIGKILL);
  }
};

std::string update_lines(const std::vector<std::string>& log) {
  std::string out;
  for (const auto& line : log) {
    if (line.find("[update]") != std::string::npos || line.find("fe.apply") != std::string::npos ||
        line.find("[startup]") != std::string::npos || line.find("exit path=") != std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

// The older copy's run up to its hand-off: its banner, the service's offer in the form `form`, the
// verified download of `package_name`, then its own normal exit.
void older_copy_hands_off(Launched& old, const std::string& form, const std::string& package_name) {
  ASSERT_TRUE(old.wait_for_log("[startup] Sorvane 0.3.118 — sorvane-build-sha:", kWait)) << old.stderr_text();
  ASSERT_TRUE(old.wait_for_log("fe.apply check plan=available latest=0.3.119 form=" + form + " failure=-", kWait))
      << update_lines(old.log_entries());
  ASSERT_TRUE(old.wait_for_log("fe.apply download verified=" + package_name, kWait)) << update_lines(old.log_entries());
  EXPECT_EQ(old.wait(kWait), std::optional<int>(0)) << update_lines(old.log_entries()) << old.stderr_text();
}

TEST(ApplyOnX11, AnOlderPortableCopyUpdatesFromTheServiceAndTheNewCopyStartsInItsPlace) {
  TempDir dir;
  const fs::path zip = current_package(dir / "pkg", "portable");
  ASSERT_TRUE(fs::is_regular_file(zip)) << zip;
  const std::string zip_name = zip.filename().string();
  ASSERT_EQ(zip_name, "Sorvane-portable-0.3.119-linux-x64.zip");

  fs::create_directories(dir / "certs");
  auto certs = make_test_certificates(dir / "certs", "IP:127.0.0.1");
  NodePeer server("update-server.js", {"--cert", certs.server_cert.string(), "--key", certs.server_key.string()});
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  ASSERT_NO_FATAL_FAILURE(offer_package(server, base, zip, "portable-zip", update::sha256_file(zip).value()));

  const fs::path site = dir / "site";
  const fs::path install = site / "Sorvane-portable";
  place_older_copy(install, base);

  LaunchEnv env(dir / "session");
  const fs::path data = env.home / ".local/share/Sorvane";
  ASSERT_NO_FATAL_FAILURE(without_auto_check(data));
  auto vars = session_vars();
  vars["SORVANE_DEV_UPDATE_ORIGIN"] = base;
  vars["SORVANE_DEV_UPDATE_CA_FILE"] = certs.ca_cert.string();
  ScopedEnv exe_dir("SORVANE_BINARY_DIR", install.string());  // Launched starts <install>/sorvane

  EndRelaunched relaunched;
  Launched old(env, dir / "forensic.log", vars);
  // The older copy hands off and ends on its own.
  ASSERT_NO_FATAL_FAILURE(older_copy_hands_off(old, "portable", zip_name));

  ASSERT_TRUE(old.wait_for_log("[update] mover relaunched Sorvane (pid ", kWait)) << update_lines(old.log_entries());
  relaunched.pid = pid_after(old.log_entries(), "[update] mover relaunched Sorvane (pid ");
  ASSERT_GT(relaunched.pid, 0);
  ASSERT_TRUE(old.wait_for_log("[startup] Sorvane 0.3.119 — sorvane-build-sha:", kWait)) << update_lines(old.log_entries());
  ASSERT_TRUE(old.wait_for_log("[update] breadcrumb found: 0.3.118 → 0.3.119 (no mover detail), verdict completed",
                               kWait))
      << update_lines(old.log_entries());
  ASSERT_TRUE(old.wait_for_log("[update] mover cleanup — backup removed: true, staging removed: true", kWait))
      << update_lines(old.log_entries());

  auto log = old.log_entries();
  for (const std::string& line :
       {std::string("exit path=update-install-handoff"), std::string("[update] mover started (pid "),
        std::string("[update] handing off to the installer and exiting normally"),
        std::string("[update] mover start — 0.3.118 → 0.3.119 (pid "),
        std::string("[update] mover swapped the install directory")}) {
    EXPECT_EQ(count_containing(log, line), 1u) << line << "\n" << update_lines(log);
  }
  EXPECT_LT(index_of(log, "[update] handing off"), index_of(log, "[update] mover swapped"));
  // The verdict is among the new copy's first lines: after its banner.
  EXPECT_LT(index_of(log, "[startup] Sorvane 0.3.119"), index_of(log, "[update] breadcrumb found:"));
  EXPECT_EQ(count_containing(log, "UNCAUGHT"), 0u);

  // The new copy runs from the same folder, which now holds the package's tree and nothing of the
  // old one; the backup and the staging folder are gone.
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(relaunched.pid) + "/exe", ec), install / "sorvane");
  EXPECT_FALSE(fs::exists(install / "ui/sv-apply.js"));
  EXPECT_TRUE(fs::is_regular_file(install / "resources/server.js"));
  // Only what the program uses: none of the build system's files that share the pages' folder.
  EXPECT_TRUE(fs::is_regular_file(install / "ui/index.html"));
  EXPECT_FALSE(fs::exists(install / "ui/CMakeFiles"));
  EXPECT_FALSE(fs::exists(install / "ui/cmake_install.cmake"));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(site)) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"Sorvane-portable"});
  EXPECT_FALSE(fs::exists(data / update::kBreadcrumbFileName));
}

// The installed form: an older copy unpacked into a fake root, which a dpkg database of its own
// (named through the development switch) lists as the package's. It downloads the current build's
// .deb, hands it to the installer runner and exits; the runner asks the stand-in pkexec (named
// through the development switches, as are the privileged step and apt-get) to run the privileged
// step, which installs its own checked copy of the package with the stand-in apt-get. Installed,
// the .deb is unpacked over the fake root and the program started again names the new version and
// judges the update completed; refused (the password prompt dismissed), the old copy is started
// again and its page is told the attempt did not complete, and why.
TEST(ApplyOnX11, AnOlderInstalledCopyIsUpdatedThroughTheInstallerAndRelaunched) {
  TempDir dir;
  const fs::path deb = current_package(dir / "pkg", "deb");
  ASSERT_TRUE(fs::is_regular_file(deb)) << deb;
  const std::string deb_name = deb.filename().string();
  ASSERT_EQ(deb_name, "sorvane_0.3.119_amd64.deb");
  const std::string digest = update::sha256_file(deb).value();

  fs::create_directories(dir / "certs");
  auto certs = make_test_certificates(dir / "certs", "IP:127.0.0.1");
  NodePeer server("update-server.js", {"--cert", certs.server_cert.string(), "--key", certs.server_key.string()});
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  ASSERT_NO_FATAL_FAILURE(offer_package(server, base, deb, "deb", digest));

  struct Row {
    const char* why;
    int pkexec_exit;
    const char* runner_line;
    const char* relaunched_banner;
    const char* verdict;
    const char* page_line;  // what the relaunched copy's page was told, when it has the driver
  };
  const std::vector<Row> rows = {
      {"installed", 0, "[update] installer runner — pkexec exited with 0 (success)", "[startup] Sorvane 0.3.119",
       "[update] breadcrumb found: 0.3.118 → 0.3.119 (no mover detail), verdict completed", nullptr},
      {"password prompt dismissed", 126, "[update] installer runner — pkexec exited with 126 (NOT a success)",
       "[startup] Sorvane 0.3.118",
       "[update] breadcrumb found: 0.3.118 → 0.3.119 (installer_refused:126), verdict not_completed",
       "fe.apply pending outcome=not_completed from=0.3.118 to=0.3.119 detail=installer_refused:126"},
  };
  // The privileged step the stand-in pkexec runs: this build's program (read before the binary
  // folder is pointed at the installed copy below).
  const fs::path root_step = binary_dir() / "sorvane";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.why);
    const fs::path work = dir / ("row" + std::to_string(i));

    // The older copy where the package puts the program, and dpkg's records of it.
    const fs::path root = work / "root";
    const fs::path install = root / "opt/sorvane";
    const fs::path exe = install / "sorvane-desktop";
    place_older_copy(install, base, "sorvane-desktop");
    const fs::path admin = work / "dpkg";
    fs::create_directories(admin / "info");
    write_all(admin / "status",
              "Package: sorvane\nStatus: install ok installed\nVersion: 0.3.118\nArchitecture: amd64\n\n");
    write_all(admin / "info/sorvane.list",
              (root / "opt").string() + "\n" + install.string() + "\n" + exe.string() + "\n");

    // The stand-in pkexec runs the privileged step it is asked for unless the row dismisses the
    // prompt; the stand-in apt-get, asked for anything but the install of one package file, fails,
    // and otherwise keeps a copy of what it was given and installs it the way dpkg would, into the
    // fake root.
    const fs::path bin = work / "bin";
    const fs::path record = work / "pkexec-args";
    const fs::path handed = work / "handed.deb";
    fs::create_directories(bin);
    write_all(bin / "pkexec",
              "#!/bin/sh\n"
              "echo \"$@\" > \"$PKEXEC_RECORD\"\n"
              "[ \"$PKEXEC_EXIT\" = 0 ] || exit \"$PKEXEC_EXIT\"\n"
              "exec \"$@\"\n");
    write_all(bin / "apt-get",
              "#!/bin/sh\n"
              "[ \"$1\" = install ] && [ \"$2\" = -y ] && [ $# = 3 ] || exit 99\n"
              "cp \"$3\" \"$APT_HANDED\" || exit 97\n"
              "dpkg-deb -x \"$3\" \"$FAKE_ROOT\" || exit 98\n");
    fs::permissions(bin / "pkexec", fs::perms(0755));
    fs::permissions(bin / "apt-get", fs::perms(0755));

    LaunchEnv env(work / "session");
    const fs::path data = env.home / ".local/share/Sorvane";
    ASSERT_NO_FATAL_FAILURE(without_auto_check(data));
    auto vars = session_vars();
    vars["SORVANE_DEV_UPDATE_ORIGIN"] = base;
    vars["SORVANE_DEV_UPDATE_CA_FILE"] = certs.ca_cert.string();
    vars["SORVANE_DEV_DPKG_ADMIN_DIR"] = admin.string();
    vars["SORVANE_DEV_PKEXEC"] = (bin / "pkexec").string();
    vars["SORVANE_DEV_ROOT_STEP"] = root_step.string();
    vars["SORVANE_DEV_APT_GET"] = (bin / "apt-get").string();
    vars["APT_HANDED"] = handed.string();
    vars["PKEXEC_RECORD"] = record.string();
    vars["PKEXEC_EXIT"] = std::to_string(row.pkexec_exit);
    vars["FAKE_ROOT"] = root.string();
    // Launched starts <SORVANE_BINARY_DIR>/sorvane: a link to the installed program, which then
    // knows itself by its own path.
    fs::create_directories(work / "launch");
    fs::create_symlink(exe, work / "launch/sorvane");
    ScopedEnv exe_dir("SORVANE_BINARY_DIR", (work / "launch").string());

    EndRelaunched relaunched;
    Launched old(env, work / "forensic.log", vars);
    ASSERT_NO_FATAL_FAILURE(older_copy_hands_off(old, "msi", deb_name));

    ASSERT_TRUE(old.wait_for_log("[update] installer runner relaunched Sorvane (pid ", kWait))
        << update_lines(old.log_entries());
    relaunched.pid = pid_after(old.log_entries(), "[update] installer runner relaunched Sorvane (pid ");
    ASSERT_GT(relaunched.pid, 0);
    ASSERT_TRUE(old.wait_for_log(row.verdict, kWait)) << update_lines(old.log_entries());
    if (row.page_line) {
      ASSERT_TRUE(old.wait_for_log(row.page_line, kWait)) << update_lines(old.log_entries());
    }

    auto log = old.log_entries();
    for (const std::string& line :
         {std::string("exit path=update-install-handoff"), std::string("[update] installer runner started (pid "),
          std::string("[update] handing off to the installer and exiting normally"),
          std::string("[update] installer runner start — 0.3.118 → 0.3.119 (pid "), std::string(row.runner_line),
          std::string("exit path=update-mover-finished"), std::string(row.verdict)}) {
      EXPECT_EQ(count_containing(log, line), 1u) << line << "\n" << update_lines(log);
    }
    // The older copy's banner, then the relaunched copy's, whose first update line is the verdict.
    EXPECT_EQ(count_containing(log, "[startup] Sorvane 0.3.1"), 2u) << update_lines(log);
    EXPECT_EQ(count_containing(log, row.relaunched_banner), row.pkexec_exit == 0 ? 1u : 2u) << update_lines(log);
    EXPECT_LT(index_of(log, "[update] handing off"), index_of(log, "[update] installer runner start —"));
    EXPECT_LT(index_of(log, "[update] installer runner relaunched"), index_of(log, row.verdict));
    EXPECT_EQ(count_containing(log, "UNCAUGHT"), 0u);

    // The privileged step was asked for the downloaded file by its full path, with the figures it
    // was verified with; what the installer got was the package the service offered.
    std::string asked = read_all(record);
    const std::string prefix = root_step.string() + " --sorvane-root-install ";
    ASSERT_EQ(asked.rfind(prefix, 0), 0u) << asked;
    EXPECT_EQ(asked.substr(prefix.size()), (data / "updates" / deb_name).string() + " " +
                                               std::to_string(fs::file_size(deb)) + " " + digest + "\n");
    if (row.pkexec_exit == 0) {
      EXPECT_EQ(update::sha256_file(handed).value(), digest);
    }
    EXPECT_EQ(fs::exists(handed), row.pkexec_exit == 0);

    // The relaunched program is the one at the installed path: the package's after an install
    // (with the package's pages), the old one otherwise.
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(relaunched.pid) + "/exe", ec), exe);
    EXPECT_EQ(read_all(install / "ui/index.html").find("sv-apply.js") == std::string::npos, row.pkexec_exit == 0);
    EXPECT_FALSE(fs::exists(data / update::kBreadcrumbFileName));
  }
}

}  // namespace
}  // namespace sorvane::testing
