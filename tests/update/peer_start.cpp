// The verdict at start through the real executable: a breadcrumb left in the user's data folder
// is judged, logged and removed once the window shell's setup runs; an unreadable one is left
// where it is. Each test is its own user session under a temporary folder.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>

#include "support/launch.hpp"
#include "support/test_env.hpp"

namespace sorvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(UpdateStart, BreadcrumbVerdictAtStart) {
  struct Case {
    std::string file;
    std::string line;  // empty: no verdict
  } cases[] = {
      {R"({"from":"0.3.118","to":"0.3.119","kind":"portable","started_at":"2025-03-01T09:05:07Z","detail":"swap:busy"})",
       "[update] breadcrumb found: 0.3.118 → 0.3.119 (swap:busy), verdict completed"},
      {R"({"from":"0.3.119","to":"0.3.120","kind":"msi","started_at":"2025-03-01T09:05:07Z"})",
       "[update] breadcrumb found: 0.3.119 → 0.3.120 (no mover detail), verdict not_completed"},
      {R"({"from":"0.3.119","to":"0.3.120","kind":"zip","started_at":"S"})", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LaunchEnv env(dir.path());
    const fs::path crumb = env.home / ".local/share/Sorvane/update-pending.json";
    fs::create_directories(crumb.parent_path());
    write_all(crumb, c.file);
    Launched p(env, dir / "log.txt");
    // The last line setup writes: the update state was made before it.
    ASSERT_TRUE(p.wait_for_log("[window] startup label=capsule", 30s)) << p.stderr_text();
    bool judged = false;
    for (const auto& e : p.log_entries()) judged = judged || e.find("breadcrumb found") != std::string::npos;
    if (c.line.empty()) {
      EXPECT_FALSE(judged);
      EXPECT_EQ(read_all(crumb), c.file);
    } else {
      EXPECT_TRUE(p.wait_for_log(c.line, 30s));
      EXPECT_FALSE(fs::exists(crumb));
    }
    p.signal(SIGTERM);
    (void)p.wait(20s);
  }
}

}  // namespace
}  // namespace sorvane::testing
