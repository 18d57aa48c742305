// The command router in the real program on a real X session (Xvfb + openbox + a session bus,
// started by scripts/with-x11-session.sh), driven from a page script in the real WebKitGTK view
// (tests/bridge/pages, served through SORVANE_UI_DIR): one round trip of each kind, a language
// switch that relabels the tray (seen through the fake StatusNotifierWatcher) and writes the
// locale file, a page-to-page event, a self-focus report that lets an injection into the main
// window's own text field through, and a start, run and end without one GLib or GTK warning.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "shell/ui_text.hpp"
#include "support/launch.hpp"
#include "support/line_child.hpp"
#include "support/log_capture.hpp"
#include "support/node_peer.hpp"
#include "support/test_env.hpp"
#include "support/x11_peers.hpp"
#include "util/json.hpp"

namespace sorvane::testing {
namespace {

using namespace std::chrono_literals;
using util::Json;
constexpr auto kWait = 60s;

std::map<std::string, std::string> session_vars() {
  std::map<std::string, std::string> vars;
  for (const char* k : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* v = std::getenv(k)) vars[k] = v;
  }
  const char* tree = std::getenv("SORVANE_SOURCE_DIR");
  vars["SORVANE_UI_DIR"] = (std::filesystem::path(tree ? tree : ".") / "tests" / "bridge" / "pages").string();
  return vars;
}

// The GLib, GTK and WebKit lines that say something went wrong.
std::vector<std::string> toolkit_warnings(const std::string& stderr_text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < stderr_text.size()) {
    auto end = stderr_text.find('\n', start);
    if (end == std::string::npos) end = stderr_text.size();
    std::string line = stderr_text.substr(start, end - start);
    for (const char* mark : {"-CRITICAL", "-WARNING", "Gtk-Message", "GLib-", "Gdk-", "assertion"}) {
      if (line.find(mark) != std::string::npos) {
        out.push_back(line);
        break;
      }
    }
    start = end + 1;
  }
  return out;
}

std::string probe_line(const std::vector<std::string>& log, const std::string& prefix) {
  for (const auto& entry : log) {
    auto at = entry.find(prefix);
    if (at != std::string::npos) return entry.substr(at + prefix.size());
  }
  return "<none>";
}

TEST(BridgeInTheProgram, RoundTripsFromAPageScriptLocaleSwitchAndNoToolkitWarnings) {
  TempDir dir;
  LaunchEnv env(dir.path());
  // As on a user's desktop: GTK's accessibility bridge is not switched off from outside.
  ScopedEnv bridge_on("NO_AT_BRIDGE", std::nullopt);
  LineChild watcher(fake_sni_watcher_argv());
  ASSERT_EQ(watcher.ask(""), (Json{{"ready", true}}));
  Launched p(env, dir / "log.txt", session_vars());
  ASSERT_TRUE(p.wait_for_log("[probe] main calls done", kWait)) << p.stderr_text();
  ASSERT_TRUE(p.wait_for_log("[probe] main heard ", kWait)) << p.stderr_text();
  auto log = p.log_entries();

  EXPECT_EQ(probe_line(log, "[probe] main sync "), R"(ok {"supported":false,"trusted":true,"translocated":false})");
  // No session holds the lan channel: the long-running re-inject answers null from its task.
  EXPECT_EQ(probe_line(log, "[probe] main long "), "ok null");
  EXPECT_EQ(probe_line(log, "[probe] main unknown "), R"(err "Command Show_Main not found")");
  EXPECT_EQ(probe_line(log, "[probe] main bad-arg "),
            R"(err "invalid args `id` for command `timeline_image`: command timeline_image missing required key id")");
  EXPECT_EQ(probe_line(log, "[probe] main bad-type "),
            R"(err "invalid args `enable` for command `offline_set`: invalid type: string, expected a boolean")");
  EXPECT_EQ(probe_line(log, "[probe] main lone-surrogate "), R"(err "malformed bridge message")");
  EXPECT_NE(probe_line(log, "[probe] main raw ").find("malformed bridge message"), std::string::npos);
  EXPECT_EQ(probe_line(log, "[probe] main self-focus "), "ok null");
  EXPECT_EQ(probe_line(log, "[probe] main locale "), "ok null");
  // The capsule's page-to-page event reached the main window as data.
  EXPECT_EQ(probe_line(log, "[probe] main heard "), "{\"from\":\"capsule\",\"text\":\"\\\"</script>\u2028\"}");
  EXPECT_EQ(count_containing(log, "x\xef\xbf\xbdy"), 0u) << "a message that cannot be read runs nothing";

  // The language reached the tray and the locale file.
  EXPECT_EQ(read_all(env.home / ".config" / "Sorvane" / "ui-locale.txt"), "de");
  ASSERT_TRUE(watcher.ask("wait").contains("registered"));
  std::string want = std::string(shell::ui_text(shell::locale_index("de"), shell::kTextShowMain));
  std::string first;
  EXPECT_TRUE(wait_until(
      [&] {
        Json layout = watcher.ask("layout");
        first = layout.contains("items") ? layout["items"][0].value("label", "") : "";
        return first == want;
      },
      kWait))
      << first;
  EXPECT_NE(want, std::string(shell::ui_text(0, shell::kTextShowMain)));

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(kWait), 0);
  EXPECT_EQ(toolkit_warnings(p.stderr_text()), std::vector<std::string>{}) << p.stderr_text();
}

const Json kRegisterAck = {{"token", "tok-$n"},
                           {"pc_id", "pc-$n"},
                           {"room_uuid", "room-$n"},
                           {"connectedMobiles", Json::array()}};

TEST(BridgeInTheProgram, ASelfFocusReportLetsAnInjectionIntoTheMainWindowsTextField) {
  TempDir dir;
  LaunchEnv env(dir.path());
  ScopedEnv no_bridge("NO_AT_BRIDGE", "1");
  NodePeer server("sio-server.js", {});
  ASSERT_TRUE(server.command("answer", {{"name", "pc:register"}, {"replies", Json::array({kRegisterAck})}}));
  auto vars = session_vars();
  vars["SORVANE_SERVER_URL"] = "http://127.0.0.1:" + std::to_string(server.port());
  Launched p(env, dir / "log.txt", vars);
  ASSERT_TRUE(p.wait_for_log("handshake ack LANDED via pc:register", kWait)) << p.stderr_text();
  ASSERT_TRUE(p.wait_for_log("[probe] main self-focus ok null", kWait)) << p.stderr_text();
  std::string main;
  ASSERT_TRUE(wait_until(
      [&] { return !(main = run_capture_line("xdotool search --onlyvisible --name '^Sorvane$' | head -n 1")).empty(); },
      kWait));
  run_capture_line("xdotool windowactivate --sync " + main);
  ASSERT_TRUE(wait_until([&] { return run_capture_line("xdotool getactivewindow") == main; }, kWait));

  const std::string text = "into our own field";
  ASSERT_TRUE(server.command(
      "emit", {{"name", "inject:request"},
               {"args", Json::array({{{"text", text}, {"request_id", "self-1"}, {"source", "stt"}}})}}));
  auto result = server.wait_for(
      [](const Json& j) { return j.value("ev", "") == "event" && j.value("name", "") == "inject:result"; }, kWait);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("args").at(0).at("ok"), true) << result->dump();
  ASSERT_TRUE(wait_until([&] { return probe_line(p.log_entries(), "[probe] main typed ").find(text) != std::string::npos; },
                         kWait))
      << probe_line(p.log_entries(), "[probe] main typed ");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(kWait), 0);
}

}  // namespace
}  // namespace sorvane::testing
