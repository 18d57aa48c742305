// The real program on a real X session: a page asks for the save and the open dialog, the test
// answers GTK's own file chooser with real X input, and the archive commands write and read the
// answered paths (and refuse one the page made up). The archive is checked with Python's zipfile.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/launch.hpp"
#include "support/log_capture.hpp"
#include "support/page_driver.hpp"
#include "support/test_env.hpp"
#include "support/x11_peers.hpp"

namespace sorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto kWait = 60s;

std::string drive_lines(const Launched& p) { return lines_with(p.log_entries(), {"fe.drive", "[portable]"}); }

// The window the dialog is transient for, as the X server holds it (0 when none).
std::uint64_t transient_for(std::uint64_t dialog) {
  std::string prop = run_capture_line("xprop -id " + std::to_string(dialog) + " WM_TRANSIENT_FOR");
  auto hash = prop.find("# ");
  if (hash == std::string::npos) return 0;
  return std::stoull(prop.substr(hash + 2), nullptr, 16);
}

TEST(FileDialogsOnX11, ThePagesArchiveGoesWhereTheUserAnsweredTheRealChooserAndNowhereElse) {
  TempDir dir;
  LaunchEnv env(dir.path());
  auto vars = session_vars(pages_with_driver(dir / "pages", "tests/pages/driver/file_dialogs.js", "sv-drive.js"));
  fs::create_directories(dir / "out");
  // The user's documents folder, where the choosers start (never the program's working folder).
  fs::create_directories(env.home / "Papers");
  fs::create_directories(env.home / ".config");
  write_all(env.home / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  Launched p(env, dir / "log.txt", vars);

  std::uint64_t main = find_window_by_title("Sorvane", kWait);
  ASSERT_NE(main, 0u) << p.stderr_text();
  std::uint64_t save = find_window_by_title("Export records", kWait);
  ASSERT_NE(save, 0u) << drive_lines(p) << p.stderr_text();
  EXPECT_EQ(transient_for(save), main);

  // A bare name typed in the chooser comes back with ".zip", in the folder the chooser started
  // in, and the export writes there.
  const std::string archive = (env.home / "Papers" / "records.zip").string();
  ASSERT_TRUE(answer_file_chooser(p, save, "records", false, "save answered ", 60s)) << drive_lines(p);
  EXPECT_EQ(last_after(p, "save answered "), "\"" + archive + "\"");
  ASSERT_TRUE(p.wait_for_log("own path answered ", kWait)) << drive_lines(p);
  std::string exported = last_after(p, "export answered ");
  EXPECT_NE(exported.find("\"ok\":true"), std::string::npos) << exported;
  EXPECT_EQ(run_capture_line("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                             "print(z.namelist(), z.read('records.jsonl').count(b'\\n'), z.testzip())\" " +
                             archive),
            "['records.jsonl', 'README.txt'] 2 None");

  // A path the page named itself is refused in the reply, and nothing is written there.
  EXPECT_EQ(last_after(p, "own path answered "),
            "{\"ok\":false,\"value\":null,\"error\":\"io\",\"detail\":\"" + archive +
                ".own.zip was not chosen in a file dialog of this program\"}");
  EXPECT_FALSE(fs::exists(archive + ".own.zip"));

  std::uint64_t open = find_window_by_title("Import records", kWait);
  ASSERT_NE(open, 0u) << drive_lines(p);
  EXPECT_EQ(transient_for(open), main);
  ASSERT_TRUE(answer_file_chooser(p, open, archive, true, "open answered ", 60s)) << drive_lines(p);
  EXPECT_EQ(last_after(p, "open answered "), "\"" + archive + "\"");
  ASSERT_TRUE(p.wait_for_log("read answered ", kWait)) << drive_lines(p);
  std::string read = last_after(p, "read answered ");
  EXPECT_NE(read.find("\"ok\":true"), std::string::npos) << read;
  EXPECT_NE(read.find("{\\\"id\\\":\\\"row-1\\\",\\\"text\\\":\\\"hello\\\"}"), std::string::npos) << read;
  EXPECT_EQ(count_containing(p.log_entries(), "UNCAUGHT"), 0u);

  p.signal(SIGTERM);
  EXPECT_TRUE(p.wait(kWait).has_value());
}

}  // namespace
}  // namespace sorvane::testing
