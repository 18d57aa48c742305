// The program's folders as the environment names them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "forensic/app_dirs.hpp"
#include "support/test_env.hpp"

namespace sorvane::forensic {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Each optional is handed to ScopedEnv as given: std::nullopt and "" are separate cases in the
// table.
struct DirCase {
  const char* name;
  std::optional<std::string> data_home, config_home, home, forensic_path;
  fs::path local, roaming, log, images;
};

TEST(AppDirs, EnvironmentTable) {
  // A relative or empty XDG folder falls back to HOME, and a non-UTF-8 XDG_CONFIG_HOME falls back
  // on its own while the data folder is still used. SORVANE_FORENSIC_PATH replaces the log path,
  // and other diagnostic files go in the log's folder, so an empty or bare log name leaves a bare
  // relative name.
  const DirCase cases[] = {
      {"xdg", "/x/data", "/x/cfg", "/home/u", std::nullopt, "/x/data/Sorvane", "/x/cfg/Sorvane",
       "/x/data/Sorvane/window-forensics.log", "/x/data/Sorvane/timeline-images"},
      {"home only", std::nullopt, std::nullopt, "/home/u", std::nullopt,
       "/home/u/.local/share/Sorvane", "/home/u/.config/Sorvane",
       "/home/u/.local/share/Sorvane/window-forensics.log",
       "/home/u/.local/share/Sorvane/timeline-images"},
      {"relative xdg ignored", "rel/data", "", "/home/u", std::nullopt,
       "/home/u/.local/share/Sorvane", "/home/u/.config/Sorvane",
       "/home/u/.local/share/Sorvane/window-forensics.log",
       "/home/u/.local/share/Sorvane/timeline-images"},
      {"non-UTF-8 config home", "/x/data", "/x/c\xff", "/home/u", std::nullopt, "/x/data/Sorvane",
       "/home/u/.config/Sorvane", "/x/data/Sorvane/window-forensics.log",
       "/x/data/Sorvane/timeline-images"},
      {"log moved elsewhere", "/x/data", "/x/cfg", "/home/u", "/var/tmp/t/trace.txt",
       "/x/data/Sorvane", "/x/cfg/Sorvane", "/var/tmp/t/trace.txt", "/var/tmp/t/timeline-images"},
      {"empty log path", "/x/data", "/x/cfg", "/home/u", "", "/x/data/Sorvane", "/x/cfg/Sorvane",
       "", "timeline-images"},
      {"bare log name", "/x/data", "/x/cfg", "/home/u", "trace.log", "/x/data/Sorvane",
       "/x/cfg/Sorvane", "trace.log", "timeline-images"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("XDG_DATA_HOME", c.data_home);
    ScopedEnv b("XDG_CONFIG_HOME", c.config_home);
    ScopedEnv h("HOME", c.home);
    ScopedEnv f("SORVANE_FORENSIC_PATH", c.forensic_path);
    EXPECT_EQ(local_app_dir(), c.local) << c.name;
    EXPECT_EQ(roaming_app_dir(), c.roaming) << c.name;
    EXPECT_EQ(forensic_log_path(), c.log) << c.name;
    EXPECT_EQ(diagnostic_file_path("timeline-images"), c.images) << c.name;
  }
}

// The functions only compute paths; the temporary folder must still be empty afterwards.
TEST(AppDirs, CreateNothing) {
  testing::TempDir dir;
  ScopedEnv a("XDG_DATA_HOME", (dir / "data").string());
  ScopedEnv b("XDG_CONFIG_HOME", (dir / "cfg").string());
  ScopedEnv f("SORVANE_FORENSIC_PATH", std::nullopt);
  (void)local_app_dir();
  (void)roaming_app_dir();
  (void)forensic_log_path();
  (void)diagnostic_file_path("server.log");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Runs `body` in a child process (the fallback folder is chosen once per process) and answers
// its exit code.
int in_child(const std::function<int()>& body) {
  // Each body runs in a fresh process, so the fallback choice made once per process starts over
  // for it; _exit ends the child without running the test framework's exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 marks a child that did not exit normally and is apart from the bodies' codes 0 to 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(AppDirs, NoHomeFallbackIsPrivateOrRefused) {
  testing::TempDir dir;
  // The shared name carries the effective uid, so each user gets a name of their own.
  const fs::path shared = dir / ("sorvane-" + std::to_string(::geteuid()));
  // Our own name in the temporary folder: made 0700 and used.
  EXPECT_EQ(in_child([&] {
              ::setenv("TMPDIR", dir.path().c_str(), 1);
              if (private_temp_app_dir() != shared / "Sorvane") return 1;
              // Masking with perms::all leaves out the special bits, so the folder must be exactly
              // 0700.
              return (fs::status(shared).permissions() & fs::perms::all) == fs::perms::owner_all
                         ? 0
                         : 2;
            }),
            0);
  // The name is a link to somewhere else: refused, and a fresh private folder is used instead.
  fs::remove_all(shared);
  testing::TempDir elsewhere;
  // A symlink in place of the shared name leads elsewhere; the fallback must refuse it.
  fs::create_directory_symlink(elsewhere.path(), shared);
  EXPECT_EQ(in_child([&] {
              ::setenv("TMPDIR", dir.path().c_str(), 1);
              fs::path got = private_temp_app_dir();
              // The fresh folder's parent sits directly in TMPDIR and is not the link.
              if (got.parent_path().parent_path() != dir.path() || got.parent_path() == shared)
                return 1;
              return (fs::status(got.parent_path()).permissions() & fs::perms::all) ==
                             fs::perms::owner_all
                         ? 0
                         : 2;
            }),
            0);
  // Nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  // No folder can be made at all: the answer is a place where nothing can be created.
  const fs::path not_a_folder = dir / "plain-file";
  testing::write_all(not_a_folder, "x");
  EXPECT_EQ(in_child([&] {
              ::setenv("TMPDIR", not_a_folder.c_str(), 1);
              fs::path got = private_temp_app_dir();
              // With TMPDIR a plain file the answer sits under kRefusedAppDir, and creating it
              // must fail.
              if (got.parent_path() != fs::path(kRefusedAppDir)) return 1;
              std::error_code ec;
              fs::create_directories(got, ec);
              return ec ? 0 : 2;
            }),
            0);
}

}  // namespace
}  // namespace sorvane::forensic
