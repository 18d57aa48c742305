// The diagnostics page in the real program on a real X session. The program starts the speech
// server fixture itself (as its local server.js) and registers on lan; the page, opened from the
// connection status at the foot of the navigation, shows the lan channel up with the machine
// identifier the server received at registration, the local service running, and the one-shot
// probe answered by that server. Then the focus probe: the test brings an xterm to the front,
// the probe counts down and reads, and the page shows what the program saw in that window. A
// small driver script added to a copy of the built main page works the page and reports it.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "../sidecar/sidecar_peers.hpp"
#include "support/launch.hpp"
#include "support/log_capture.hpp"
#include "support/page_driver.hpp"
#include "support/test_env.hpp"
#include "support/x11_peers.hpp"
#include "util/json.hpp"

namespace sorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;
constexpr auto kWait = 60s;

// The driver's lines and the core's probe lines, for failure messages.
std::string trail(const Launched& p) { return lines_with(p.log_entries(), {"[e2e]", "[probe]", "UNCAUGHT"}); }

// The machine identifier the program sent the server with its registration.
std::string registered_uid(std::uint16_t port) {
  auto r = sidecar::http_get_local("127.0.0.1", port, "/fixture/state", 10s);
  if (r.is_err() || r.value().status != 200) return "";
  auto state = util::parse_json(r.value().body);
  if (!state.is_ok()) return "";
  for (const auto& e : state.value().value("events", Json::array())) {
    if (e.value("name", "") == "pc:register" && !e["args"].empty() && e["args"][0].is_object()) {
      return e["args"][0].value("machine_uid", "");
    }
  }
  return "";
}

std::string hex_id(std::uint64_t id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(id));
  return buf;
}

TEST(DiagnosticsPageOnX11, ShowsTheConnectionFactsAndWhatTheFocusProbeSawInAnXterm) {
  TempDir dir;
  LaunchEnv env(dir.path());
  XtermCat xterm("sorvane diag target");

  fs::create_directories(dir / "script");
  fs::create_symlink(sidecar::peers::fixture_script(), dir / "script" / "server.js");
  const std::uint16_t port = sidecar::peers::free_port();
  auto vars = session_vars(pages_with_driver(dir / "pages", "tests/pages/driver/diag.js", "sv-drive.js", true));
  vars["SORVANE_SIDECAR_PORT"] = std::to_string(port);
  vars["SORVANE_DEV_SERVER_JS_DIR"] = (dir / "script").string();
  Launched p(env, dir / "log.txt", vars);

  ASSERT_TRUE(p.wait_for_log("[e2e] facts ", kWait)) << trail(p) << p.stderr_text();
  const std::string facts = last_after(p, "[e2e] facts ");
  const std::string uid = registered_uid(port);
  ASSERT_EQ(uid.rfind("pc-", 0), 0u) << uid;
  // The endpoint is the lan address the phone is shown, on the local server's port.
  auto endpoint_at = facts.find(" | endpoint=");
  auto socket_at = facts.find(" | socket=");
  ASSERT_NE(endpoint_at, std::string::npos) << facts;
  ASSERT_NE(socket_at, std::string::npos) << facts;
  std::string endpoint = facts.substr(endpoint_at + 12, socket_at - endpoint_at - 12);
  EXPECT_NE(endpoint.find(":" + std::to_string(port)), std::string::npos) << facts;
  EXPECT_EQ(facts.substr(0, endpoint_at), "verdict=green Connected / Local LAN") << facts;
  // With no cloud account the row reports the lan socket, and says so.
  EXPECT_EQ(facts.substr(socket_at),
            " | socket=LAN connection: OK | registered=Registered | phones=0 | uid=" + uid +
                " | lan=Link OK | cloud=orange No data yet | service=Local service running"
                " | probes=green:Speech recognition=Connection OK \u00b7 8 ms ;"
                " orange:Language model=No language-model endpoint configured yet");

  // The focus probe: the xterm comes to the front, and the probe's countdown ends with it there.
  run_capture("xdotool windowactivate --sync " + std::to_string(xterm.window()));
  ASSERT_TRUE(p.wait_for_log("[e2e] focus countdown", kWait)) << trail(p);
  ASSERT_TRUE(p.wait_for_log("[e2e] focus verdict=", kWait)) << trail(p);
  const std::string focus = last_after(p, "[e2e] focus verdict=");
  // A terminal is never "not an input"; without an accessibility bus the verdict is unknown.
  EXPECT_TRUE(focus.rfind("Input | ", 0) == 0 || focus.rfind("Unknown | ", 0) == 0) << focus;
  EXPECT_NE(focus.find(" | title=sorvane diag target | "), std::string::npos) << focus;
  auto process_at = focus.find(" | process=");
  ASSERT_NE(process_at, std::string::npos) << focus;
  EXPECT_NE(focus.find("xterm", process_at), std::string::npos) << focus;
  EXPECT_NE(focus.find(" | windows=" + hex_id(xterm.window()) + " "), std::string::npos) << focus;
  // The core logged the same reading under its probe tag.
  auto log = p.log_entries();
  EXPECT_GE(count_containing(log, "fg=" + hex_id(xterm.window()) + " [xterm] \"sorvane diag target\""), 1u) << trail(p);

  EXPECT_EQ(count_containing(log, "[e2e] FAILED"), 0u) << trail(p);
  EXPECT_EQ(count_containing(log, "UNCAUGHT"), 0u) << trail(p);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(kWait), 0);
}

}  // namespace
}  // namespace sorvane::testing
