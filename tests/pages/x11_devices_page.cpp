// The devices page in the real program on a real X session, against the socket.io server fixture
// named by SORVANE_SERVER_URL: the page shows the lan channel connected with the server's phone,
// renaming this computer from the page reaches the server as `settings:update`, and disconnecting
// the phone reaches it as `pc:release-mobile`. A small driver script added to a copy of the built
// main page works the page's own controls, as a user's clicks would.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/launch.hpp"
#include "support/node_peer.hpp"
#include "support/test_env.hpp"
#include "util/json.hpp"

namespace sorvane::testing {
namespace {

using namespace std::chrono_literals;
using util::Json;
constexpr auto kWait = 60s;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A copy of the built pages whose main page also loads the driver.
std::filesystem::path driven_pages(const std::filesystem::path& into) {
  namespace fs = std::filesystem;
  fs::copy(binary_dir() / "ui", into, fs::copy_options::recursive);
  fs::copy_file(source_dir() / "tests" / "pages" / "e2e" / "devices-driver.js", into / "devices-driver.js");
  std::string html = read_all(into / "index.html");
  auto at = html.rfind("</body>");
  html.insert(at == std::string::npos ? html.size() : at, "<script src=\"devices-driver.js\"></script>");
  std::ofstream(into / "index.html", std::ios::binary | std::ios::trunc) << html;
  return into;
}

std::string e2e_line(const Launched& p, const std::string& prefix) {
  for (const auto& line : p.log_entries()) {
    auto at = line.find("[e2e] " + prefix);
    if (at != std::string::npos) return line.substr(at + 6);
  }
  return "";
}

TEST(DevicesPageOnX11, ShowsTheLanPhoneAndRenameAndReleaseReachTheServer) {
  NodePeer server("sio-server.js", {});
  ASSERT_TRUE(server.command(
      "answer", {{"name", "pc:register"},
                 {"replies", Json::array({{{"token", "tok-1"}, {"pc_id", "pc-1"}, {"room_uuid", "room-1"},
                                           {"connectedMobiles", Json::array({"p1"})}}})}}));
  ASSERT_TRUE(server.command("answer", {{"name", "pc:reconnect"},
                                        {"replies", Json::array({{{"connectedMobiles", Json::array({"p1"})}}})}}));
  ASSERT_TRUE(server.command(
      "answer", {{"name", "pc:list-mobiles"},
                 {"replies", Json::array({{{"mobiles", Json::array({{{"pairing_id", "p1"},
                                                                    {"mobile_name", "Fixture Phone"},
                                                                    {"paired_at", "2026-01-02T03:04:05Z"},
                                                                    {"online", true}}})}}})}}));
  ASSERT_TRUE(server.command("answer", {{"name", "pc:refresh-code"},
                                        {"replies", Json::array({{{"short_code", "482913"}, {"expires_in_ms", 300000}}})}}));
  ASSERT_TRUE(server.command("answer", {{"name", "settings:update"}, {"replies", Json::array({{{"ok", true}}})}}));
  ASSERT_TRUE(server.command("answer", {{"name", "pc:release-mobile"}, {"replies", Json::array({{{"ok", true}}})}}));

  TempDir dir;
  LaunchEnv env(dir.path());
  std::map<std::string, std::string> vars;
  for (const char* k : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* v = std::getenv(k)) vars[k] = v;
  }
  vars["NO_AT_BRIDGE"] = "1";
  vars["SORVANE_SERVER_URL"] = "http://127.0.0.1:" + std::to_string(server.port());
  vars["SORVANE_UI_DIR"] = driven_pages(dir / "pages").string();
  Launched p(env, dir / "log.txt", vars);

  ASSERT_TRUE(p.wait_for_log("[e2e] lan ", kWait)) << p.stderr_text();
  EXPECT_EQ(e2e_line(p, "lan "),
            "lan Ready | Local service listening on this computer only \u00b7 phones on the Wi-Fi cannot reach it | "
            "phones=[\"Fixture Phone\"]");

  // The session re-asserts its stored name when it connects; the page's rename follows it.
  auto renamed = server.wait_for(
      [](const Json& r) {
        return is_event(r, "settings:update") &&
               r.at("args").at(0) == Json{{"key", "device.pc_name"}, {"value", {{"pc_name", "E2E Desk"}}}};
      },
      kWait);
  ASSERT_TRUE(renamed) << e2e_line(p, "");
  ASSERT_TRUE(p.wait_for_log("[e2e] renamed", kWait));
  EXPECT_EQ(e2e_line(p, "renamed"), "renamed \u2192 name E2E Desk");

  auto released = server.wait_for([](const Json& r) { return is_event(r, "pc:release-mobile"); }, kWait);
  ASSERT_TRUE(released) << e2e_line(p, "");
  EXPECT_EQ(released->at("args").at(0), (Json{{"mobile_id", "p1"}}));
  EXPECT_EQ(e2e_line(p, "FAILED"), "");
  for (const auto& line : p.log_entries()) EXPECT_EQ(line.find("UNCAUGHT"), std::string::npos) << line;

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(kWait), 0);
}

}  // namespace
}  // namespace sorvane::testing
