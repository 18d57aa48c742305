/*
 * Builds update-test fixtures: archive entries are described in C++ and handed as JSON to a Python
 * script that writes the ZIP, and stub programs and installation files are laid down on disk.
 * Shell commands run through popen, with paths single-quoted.
 */
#include "support/update_packages.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "support/test_env.hpp"
#include "update/staging.hpp"

namespace sorvane::update::fixtures {

namespace fs = std::filesystem;

std::vector<Entry> complete_tree(const std::string& top) {
  const std::string t = top + "/";
  return {
      {t + "sorvane", "#!/bin/sh\necho new sorvane\n", true, 0755},
      {t + "node", "#!/bin/sh\necho node\n", false, 0755},
      {t + "resources/server.js", "console.log('server');\n", true, 0644},
      {t + "resources/package.json", "{\"name\": \"server\"}\n", false, 0644},
      {t + "resources/node_modules/sherpa-onnx-node/package.json", "{}\n", false, 0644},
      {t + "resources/node_modules/sherpa-onnx-linux-x64/sherpa-onnx.node",
       std::string(70'000, 'x'), true, 0644},
  };
}

void write_installation_files(const fs::path& dir) {
  for (std::string_view rel : kRequiredStagedFiles) {
    const fs::path p = dir / std::string(rel);
    // Existing files are kept, so an executable placed there earlier is not overwritten by a stub.
    if (fs::exists(p)) continue;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "stub " << rel << "\n";
  }
  if (!fs::exists(dir / "ui/index.html")) {
    fs::create_directories(dir / "ui");
    std::ofstream(dir / "ui/index.html") << "<html></html>\n";
  }
}

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = ::pclose(p);
  // When popen fails, status is left untouched; otherwise it holds pclose's wait status, not a
  // plain exit code.
  if (status) *status = rc;
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::string python() {
  // The system's own interpreter starts in a fraction of the time a version manager's shim takes.
  return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

void make_zip(const fs::path& out, const std::vector<Entry>& entries, const util::Json& patches) {
  util::Json spec = {{"entries", util::Json::array()}, {"patch", patches}};
  for (const auto& e : entries) {
    util::Json j = {{"name", e.name}, {"data", e.data}, {"deflate", e.deflate},
                    {"symlink", e.symlink}, {"dir", e.dir}, {"host", e.host}};
    // An unset mode becomes JSON null rather than 0.
    j["mode"] = e.mode ? util::Json(*e.mode) : util::Json(nullptr);
    spec["entries"].push_back(j);
  }
  fs::path spec_path = out;
  // The spec lands beside the archive; for example, out/pkg.zip gives out/pkg.zip.json.
  spec_path += ".json";
  testing::write_all(spec_path, spec.dump());
  const fs::path script = testing::source_dir() / "tests" / "update" / "fixtures" / "make_zip.py";
  int status = -1;
  std::string printed = run(python() + " " + quoted(script) + " " + quoted(out) + " " +
                                quoted(spec_path) + " 2>&1",
                            &status);
  // stderr is merged into printed, so a failing script's message appears in the assertion;
  // ASSERT_EQ returns from make_zip only, not from the calling test.
  ASSERT_EQ(status, 0) << printed;
}

void write_stub(const fs::path& path, const std::string& tag, const fs::path& marker,
                double linger_seconds) {
  // linger_seconds goes through std::to_string, so 0.5 becomes "sleep 0.500000"; zero or less
  // writes no sleep line.
  testing::write_all(path, "#!/bin/sh\necho \"" + tag + " $*\" >> " + quoted(marker) + "\n" +
                               (linger_seconds > 0 ? "sleep " + std::to_string(linger_seconds) + "\n"
                                                   : std::string()) +
                               "exit 0\n");
  // Replaces the whole mode with 0750.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace sorvane::update::fixtures
