// The shipped forms, built from the real executable by scripts/package.sh: the .deb as dpkg-deb
// describes it, unpacked into a fake root, recognised as installed from a dpkg admin folder made
// from the package itself, and started from there; the portable ZIP as unzip and our own reader
// describe it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "portable/zip.hpp"
#include "support/launch.hpp"
#include "support/test_env.hpp"
#include "update/install_form.hpp"
#include "update/staging.hpp"
#include "support/update_packages.hpp"

namespace sorvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

// Runs a shell command; its standard output, and the exit status in `status`.
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A build folder holding the real executable and pages (links into this build) and stub files of
// the local server, which the build does not make: everything an installed program needs.
void make_build_folder(const fs::path& build) {
  fs::create_directories(build / "resources/node_modules/sherpa-onnx-node");
  fs::create_directories(build / "resources/node_modules/sherpa-onnx-linux-x64");
  fs::create_directories(build / "resources/models");  // empty, as a fresh copy has it
  fs::create_symlink(testing::binary_dir() / "sorvane", build / "sorvane");
  fs::create_directory_symlink(testing::binary_dir() / "ui", build / "ui");
  write_all(build / "node", "#!/bin/sh\necho node\n");
  write_all(build / "resources/server.js", "// server\n");
  write_all(build / "resources/package.json", "{}\n");
  write_all(build / "resources/node_modules/sherpa-onnx-node/package.json", "{}\n");
  write_all(build / "resources/node_modules/sherpa-onnx-linux-x64/sherpa-onnx.node", "bin");
}

// scripts/package.sh on `build`; a development build only when `development` says so. Its
// output (the package's path, or the complaint) and exit status.
std::string package(const std::string& kind, const fs::path& build, const fs::path& out, int* status,
                    bool development = true) {
  const fs::path script = testing::source_dir() / "scripts" / "package.sh";
  return run(std::string(development ? "SORVANE_PACKAGE_DEVELOPMENT_BUILD=1 " : "") + q(script) + " " + kind +
                 " " + q(build) + " " + q(out) + " 2>&1",
             status);
}

class Packages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    out_ = new TempDir();
    make_build_folder(out_->path() / "build");
    for (const char* kind : {"deb", "portable"}) {
      int status = -1;
      std::string printed = package(kind, out_->path() / "build", out_->path(), &status);
      ASSERT_EQ(status, 0) << printed;
      fs::path made = fs::path(printed.substr(0, printed.find_last_not_of('\n') + 1));
      (std::string(kind) == "deb" ? deb_ : zip_) = made;
    }
  }
  static void TearDownTestSuite() {
    delete out_;
    out_ = nullptr;
  }
  static inline TempDir* out_ = nullptr;
  static inline fs::path deb_, zip_;
};

TEST_F(Packages, DebDescribesItself) {
  ASSERT_EQ(deb_.filename(), "sorvane_0.3.119_amd64.deb");
  std::string info = run("dpkg-deb --info " + q(deb_));
  for (const char* line : {"Package: sorvane", "Version: 0.3.119", "Architecture: amd64", "Depends: "}) {
    EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
  }
  EXPECT_NE(info.find("libgtk-3-0"), std::string::npos) << info;
  std::string contents = run("dpkg-deb --contents " + q(deb_));
  for (const char* path :
       {"./opt/sorvane/sorvane-desktop", "./opt/sorvane/ui/index.html", "./usr/share/applications/sorvane.desktop",
        "./usr/share/icons/hicolor/scalable/apps/sorvane.svg",
        "./usr/share/icons/hicolor/256x256/apps/sorvane.png"}) {
    EXPECT_NE(contents.find(path), std::string::npos) << path << "\n" << contents;
  }
  for (const char* path : {"./opt/sorvane/node", "./opt/sorvane/resources/server.js", "./opt/sorvane/ui/capsule.html"}) {
    EXPECT_NE(contents.find(path), std::string::npos) << path << "\n" << contents;
  }
  // Only what the program uses: none of the build system's files beside the pages.
  EXPECT_EQ(contents.find("CMakeFiles"), std::string::npos) << contents;
  EXPECT_EQ(contents.find("cmake_install.cmake"), std::string::npos) << contents;
  std::istringstream lines(contents);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
    if (line.find("./opt/sorvane/sorvane-desktop") != std::string::npos) {
      EXPECT_EQ(line.rfind("-rwxr-xr-x", 0), 0u) << line;
    }
  }
}

TEST_F(Packages, InstalledCopyIsRecognisedAndStarts) {
  TempDir work;
  const fs::path root = work / "root";
  int status = -1;
  run("dpkg-deb -x " + q(deb_) + " " + q(root), &status);
  ASSERT_EQ(status, 0);
  const fs::path exe = root / "opt" / "sorvane" / "sorvane-desktop";
  ASSERT_TRUE(fs::exists(exe));
  EXPECT_NE(read_all(root / "usr/share/applications/sorvane.desktop").find("Exec=/opt/sorvane/sorvane-desktop"),
            std::string::npos);

  // dpkg's own records of this package, as an install of it would leave them.
  const fs::path admin = work / "dpkg";
  fs::create_directories(admin / "info");
  write_all(admin / "status", run("dpkg-deb -f " + q(deb_)) + "Status: install ok installed\n\n");
  std::string list;
  std::istringstream names(run("dpkg-deb --fsys-tarfile " + q(deb_) + " | tar -t"));
  std::string name;
  while (std::getline(names, name)) {
    while (!name.empty() && name.back() == '/') name.pop_back();
    list += (root / name.substr(name.rfind("./", 0) == 0 ? 2 : 0)).lexically_normal().string() + "\n";
  }
  write_all(admin / "info" / "sorvane.list", list);
  EXPECT_EQ(installed_locations(admin), std::vector<fs::path>{root / "opt" / "sorvane"});
  EXPECT_EQ(install_form(exe, admin), (InstallForm{InstallForm::Kind::msi, root / "opt" / "sorvane"}));
  // Without dpkg's records the same file is not an installed copy.
  EXPECT_EQ(install_form(exe, work / "none").kind, InstallForm::Kind::unknown);

  // Started from the fake root (headless), it writes its banner and ends on SIGTERM.
  const fs::path link_dir = work / "bin";
  fs::create_directories(link_dir);
  fs::create_symlink(exe, link_dir / "sorvane");
  testing::ScopedEnv binary("SORVANE_BINARY_DIR", link_dir.string());
  testing::LaunchEnv env(work / "session");
  testing::Launched app(env, work / "forensic.log");
  EXPECT_TRUE(app.wait_for_log("[startup] Sorvane 0.3.119 — sorvane-build-sha:", 30s)) << app.stderr_text();
  app.signal(SIGTERM);
  (void)app.wait(20s);
}

TEST_F(Packages, PortableZipHasOneTopFolderWithUnixModes) {
  ASSERT_EQ(zip_.filename(), "Sorvane-portable-0.3.119-linux-x64.zip");
  std::string listing = run("unzip -Z " + q(zip_));
  std::istringstream lines(listing);
  std::string line;
  bool saw_exe = false;
  while (std::getline(lines, line)) {
    if (line.size() < 10 || (line[0] != '-' && line[0] != 'd')) continue;  // entries only
    EXPECT_NE(line.find(" unx "), std::string::npos) << line;
    EXPECT_NE(line.find(" Sorvane-portable/"), std::string::npos) << line;
    const std::string exe_suffix = " Sorvane-portable/sorvane";
    if (line.size() >= exe_suffix.size() &&
        line.compare(line.size() - exe_suffix.size(), exe_suffix.size(), exe_suffix) == 0) {
      saw_exe = true;
      EXPECT_EQ(line.rfind("-rwxr-xr-x", 0), 0u) << line;
    }
  }
  EXPECT_TRUE(saw_exe) << listing;
  EXPECT_EQ(listing.find("CMakeFiles"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("cmake_install.cmake"), std::string::npos) << listing;

  auto archive = portable::read_central_directory(zip_.string());
  ASSERT_TRUE(archive.is_ok());
  const portable::ZipEntry* exe = archive.value().find("Sorvane-portable/sorvane");
  ASSERT_NE(exe, nullptr);
  EXPECT_EQ(exe->made_by >> 8, 3);  // Unix
  EXPECT_EQ((exe->external_attr >> 16) & 07777, 0755u);
  EXPECT_TRUE(S_ISREG(exe->external_attr >> 16));
  EXPECT_NE(archive.value().find("Sorvane-portable/ui/index.html"), nullptr);
  for (const auto& e : archive.value().entries) {
    EXPECT_EQ(e.name.rfind("Sorvane-portable/", 0), 0u) << e.name;
  }
}

// The portable package of a build folder that carries the local server's files (stubs here)
// passes staging: the staged tree is complete, its programs are executable, and the staged
// executable starts and names its version.
TEST(PortablePackage, StagesBesideAnInstallationAndTheStagedProgramStarts) {
  TempDir work;
  const fs::path build = work / "build";
  make_build_folder(build);
  int status = -1;
  std::string printed = package("portable", build, work / "out", &status);
  ASSERT_EQ(status, 0) << printed;
  const fs::path zip = fs::path(printed.substr(0, printed.find_last_not_of('\n') + 1));

  const fs::path install = work / "site" / "Sorvane-portable";
  fs::create_directories(install);
  write_all(install / "sorvane", "old");
  fixtures::write_installation_files(install);
  StageInputs in;
  in.install_dir = install;
  in.package = zip;
  in.from = "0.3.118";
  in.to = "0.3.119";
  in.breadcrumb_dir = work / "local";
  auto job = stage_portable_update(in);
  ASSERT_TRUE(job.is_ok()) << display_update_error(job.error());
  const fs::path root = job.value().staged_root;
  EXPECT_TRUE(check_staged_tree(root).is_ok());
  EXPECT_EQ(::access((root / "sorvane").c_str(), X_OK), 0);
  EXPECT_EQ(::access((root / "node").c_str(), X_OK), 0);
  EXPECT_TRUE(fs::exists(root / "ui" / "index.html"));
  // Every folder the package names is there, the empty one too.
  EXPECT_TRUE(fs::is_directory(root / "resources" / "models"));

  const fs::path link_dir = work / "bin";
  fs::create_directories(link_dir);
  fs::create_symlink(root / "sorvane", link_dir / "sorvane");
  testing::ScopedEnv binary("SORVANE_BINARY_DIR", link_dir.string());
  testing::LaunchEnv env(work / "session");
  testing::Launched app(env, work / "forensic.log");
  EXPECT_TRUE(app.wait_for_log("[startup] Sorvane 0.3.119 — sorvane-build-sha:", 30s)) << app.stderr_text();
  app.signal(SIGTERM);
  (void)app.wait(20s);
}

// Packaging stops, saying why, when the build lacks a file the installed program needs, and when
// the build is not a release build; nothing is left in the output folder either way.
TEST(Packaging, RefusesIncompleteAndDevelopmentBuilds) {
  TempDir work;
  const fs::path build = work / "build";
  make_build_folder(build);
  fs::remove(build / "node");
  fs::remove(build / "resources/server.js");
  for (const char* kind : {"deb", "portable"}) {
    int status = -1;
    std::string printed = package(kind, build, work / "out", &status);
    EXPECT_NE(status, 0) << printed;
    EXPECT_NE(printed.find("lacks what the installed program needs: node resources/server.js"), std::string::npos)
        << printed;
  }
  make_build_folder(work / "complete");
  int status = -1;
  std::string printed = package("portable", work / "complete", work / "out", &status, false);
  EXPECT_NE(status, 0) << printed;
  EXPECT_NE(printed.find("is not a release build"), std::string::npos) << printed;
  // The same folder marked a release build by its configuration is packaged.
  write_all(work / "complete/CMakeCache.txt", "SORVANE_RELEASE_BUILD:BOOL=ON\n");
  printed = package("portable", work / "complete", work / "out2", &status, false);
  EXPECT_EQ(status, 0) << printed;
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(work / "out", ec)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace sorvane::update
