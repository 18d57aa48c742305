// The real program on a real X session: a page asks for the save and the open dialog, the test
// answers GTK's own file chooser with real X input, and the archive commands write and read the
// answered paths (and refuse one the page made up). The archive is checked with Python's zipfile.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "support/launch.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/x11_peers.hpp"

namespace sorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto kWait = 30s;

fs::path pages_with_driver(const fs::path& into) {
  fs::copy(binary_dir() / "ui", into, fs::copy_options::recursive);
  fs::copy_file(source_dir() / "tests/pages/driver/file_dialogs.js", into / "sv-drive.js");
  std::string html = read_all(into / "index.html");
  auto end = html.rfind("</body>");
  if (end == std::string::npos) end = html.size();
  html.insert(end, "<script src=\"./sv-drive.js\"></script>");
  write_all(into / "index.html", html);
  return into;
}

// The text after `prefix` in the newest log entry that holds it.
std::string last_after(const Launched& p, const std::string& prefix) {
  std::string found;
  for (const auto& line : p.log_entries()) {
    auto at = line.find(prefix);
    if (at != std::string::npos) found = line.substr(at + prefix.size());
  }
  return found;
}

std::string drive_lines(const Launched& p) {
  std::string out;
  for (const auto& line : p.log_entries()) {
    if (line.find("fe.drive") != std::string::npos || line.find("[portable]") != std::string::npos) out += line + "\n";
  }
  return out;
}

// The window the dialog is transient for, as the X server holds it (0 when none).
std::uint64_t transient_for(std::uint64_t dialog) {
  std::string prop = run_capture_line("xprop -id " + std::to_string(dialog) + " WM_TRANSIENT_FOR");
  auto hash = prop.find("# ");
  if (hash == std::string::npos) return 0;
  return std::stoull(prop.substr(hash + 2), nullptr, 16);
}

// Types `path` into the dialog titled `title` and accepts it, as a user would, until the page
// reports `answered` (a keystroke lost on a loaded machine is typed again).
bool answer_dialog(const Launched& p, std::uint64_t dialog, const std::string& path, bool location_first,
                   const std::string& answered) {
  const std::string id = std::to_string(dialog);
  for (int attempt = 0; attempt < 3; ++attempt) {
    run_capture_line("xdotool windowactivate --sync " + id);
    std::this_thread::sleep_for(500ms);
    if (location_first) {
      run_capture_line("xdotool key --clearmodifiers ctrl+l");
      std::this_thread::sleep_for(300ms);
    }
    run_capture_line("xdotool key --clearmodifiers ctrl+a");
    run_capture_line("xdotool type --delay 30 '" + path + "'");
    std::this_thread::sleep_for(300ms);
    run_capture_line("xdotool key --clearmodifiers Return");
    if (p.wait_for_log(answered, 10s)) return true;
  }
  return false;
}

TEST(FileDialogsOnX11, ThePagesArchiveGoesWhereTheUserAnsweredTheRealChooserAndNowhereElse) {
  TempDir dir;
  LaunchEnv env(dir.path());
  std::map<std::string, std::string> vars;
  for (const char* k : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* v = std::getenv(k)) vars[k] = v;
  }
  vars["NO_AT_BRIDGE"] = "1";
  vars["SORVANE_UI_DIR"] = pages_with_driver(dir / "pages").string();
  fs::create_directories(dir / "out");
  Launched p(env, dir / "log.txt", vars);

  std::uint64_t main = find_window_by_title("Sorvane", kWait);
  ASSERT_NE(main, 0u) << p.stderr_text();
  std::uint64_t save = find_window_by_title("Export records", kWait);
  ASSERT_NE(save, 0u) << drive_lines(p) << p.stderr_text();
  EXPECT_EQ(transient_for(save), main);

  // A bare name typed in the chooser comes back with ".zip", and the export writes there.
  const std::string bare = (dir / "out" / "records").string();
  const std::string archive = bare + ".zip";
  ASSERT_TRUE(answer_dialog(p, save, bare, false, "save answered ")) << drive_lines(p);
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
  ASSERT_TRUE(answer_dialog(p, open, archive, true, "open answered ")) << drive_lines(p);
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
