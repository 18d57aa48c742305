// The devices page in the real program on a real X session. The program starts the speech
// server fixture itself (as its local server.js) and registers on lan; the test makes a phone
// join there, and the page shows the lan channel connected with that phone, renaming this
// computer from the page reaches the server as `settings:update`, and disconnecting the phone
// reaches it as `pc:release-mobile`. Then the browser sign-in against the HTTPS cloud fixture:
// the page starts it, the sign-in address goes to a stand-in browser registered as this session's
// https handler, the test plays the browser's return to the loopback port, and the cloud card
// ends signed in with the fixture's account. A small driver script added to a copy of the built
// main page works the page's own controls, as a user's clicks would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>

#include "../sidecar/sidecar_peers.hpp"
#include "support/launch.hpp"
#include "support/node_peer.hpp"
#include "support/page_driver.hpp"
#include "support/test_env.hpp"
#include "support/test_tls.hpp"
#include "support/x11_peers.hpp"
#include "util/json.hpp"

namespace sorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;
constexpr auto kWait = 60s;

// A copy of the built pages whose main page also loads the driver, told the cloud endpoint.
fs::path driven_pages(const fs::path& into, const std::string& cloud_endpoint) {
  copy_built_pages(into);
  fs::copy_file(source_dir() / "tests" / "pages" / "e2e" / "devices-driver.js", into / "devices-driver.js");
  // A file, not an inline script: the page's policy runs only its own files.
  std::ofstream(into / "e2e-endpoint.js") << "window.__E2E_CLOUD_ENDPOINT__ = " << Json(cloud_endpoint).dump() << ";\n";
  load_in_main_page(into, {add_driver_common(into), "e2e-endpoint.js", "devices-driver.js"});
  return into;
}

// A stand-in web browser, the session's default https handler: it writes each address it is
// asked to open as a line of `opened`.
void register_fake_browser(const LaunchEnv& env, const fs::path& opened) {
  fs::path script = env.root / "fake-browser.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  fs::path apps = env.home / ".local/share/applications";
  fs::create_directories(apps);
  std::ofstream(apps / "e2e-browser.desktop") << "[Desktop Entry]\nType=Application\nName=E2E Browser\nExec="
                                              << script.string()
                                              << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  fs::create_directories(env.home / ".config");
  std::ofstream(env.home / ".config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=e2e-browser.desktop\n"
         "x-scheme-handler/http=e2e-browser.desktop\n";
}

// The driver's, the sign-in's and the URL opener's log lines (for a failure's message).
std::string trail(const Launched& p) { return lines_with(p.log_entries(), {"[e2e]", "[cloud]", "[extopen]"}); }

std::string e2e_line(const Launched& p, const std::string& prefix) {
  for (const auto& line : p.log_entries()) {
    auto at = line.find("[e2e] " + prefix);
    if (at != std::string::npos) return line.substr(at + 6);
  }
  return "";
}

// The events the program sent the speech server fixture, oldest first.
Json fixture_events(std::uint16_t port) {
  auto r = sidecar::http_get_local("127.0.0.1", port, "/fixture/state", 10s);
  if (r.is_err() || r.value().status != 200) return Json::array();
  auto j = util::parse_json(r.value().body);
  return j.is_ok() ? j.value().value("events", Json::array()) : Json::array();
}

std::optional<Json> fixture_event(std::uint16_t port, const std::function<bool(const Json&)>& pred) {
  std::optional<Json> found;
  wait_until(
      [&] {
        for (const auto& e : fixture_events(port)) {
          if (pred(e)) {
            found = e;
            return true;
          }
        }
        return false;
      },
      kWait);
  return found;
}

// One plain HTTP GET to the loopback port; the status line of the answer.
std::string get_status_line(std::uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

TEST(DevicesPageOnX11, LanPhoneRenameReleaseAndBrowserSignInAgainstRealPeers) {
  TempDir dir;
  LaunchEnv env(dir.path());

  // The cloud service, over HTTPS with a certificate of the test's own authority.
  auto certs = make_test_certificates(dir.path(), "IP:127.0.0.1");
  NodePeer cloud("cloud-server.js",
                 {"--cert", certs.server_cert.string(), "--key", certs.server_key.string(), "--nodes", "0"});
  ASSERT_TRUE(cloud.command("route", {{"method", "GET"},
                                      {"path", "/api/me"},
                                      {"json", {{"user", {{"id", "u-7"}, {"email", "dictation.user@example.test"}}}}}}));
  ASSERT_TRUE(cloud.command("route", {{"method", "GET"},
                                      {"path", "/api/cloud/summary"},
                                      {"json", {{"plan", {{"plan", "pro"}, {"source", "paddle"}, {"state", "active"}}}}}}));
  ASSERT_TRUE(cloud.command("route", {{"method", "POST"},
                                      {"path", "/api/auth/qr-exchange"},
                                      {"json", {{"token", "e2e-cloud-key"}}}}));
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(cloud.port());

  // The speech server fixture, found by the program as its server.js.
  fs::create_directories(dir / "script");
  fs::create_symlink(sidecar::peers::fixture_script(), dir / "script" / "server.js");
  const std::uint16_t port = sidecar::peers::free_port();
  const fs::path opened = dir / "opened.txt";
  register_fake_browser(env, opened);

  auto vars = session_vars(driven_pages(dir / "pages", endpoint));
  vars["SORVANE_SIDECAR_PORT"] = std::to_string(port);
  vars["SORVANE_DEV_SERVER_JS_DIR"] = (dir / "script").string();
  vars["SORVANE_DEV_CA_FILE"] = certs.ca_cert.string();
  Launched p(env, dir / "log.txt", vars);

  ASSERT_TRUE(p.wait_for_log("handshake ack LANDED via pc:register", kWait)) << p.stderr_text();
  // A phone pairs with the server and joins.
  Json phones = Json::array({{{"pairing_id", "p1"},
                              {"mobile_name", "Fixture Phone"},
                              {"paired_at", "2026-01-02T03:04:05Z"},
                              {"online", true}}});
  ASSERT_NE(sidecar::peers::post_local(port, "/fixture/mobiles", phones.dump()).find(" 200 "), std::string::npos);
  Json joined = {{"name", "pc:mobile-joined"}, {"args", Json::array({{{"mobile_id", "p1"}}})}};
  ASSERT_NE(sidecar::peers::post_local(port, "/fixture/emit", joined.dump()).find(" 200 "), std::string::npos);

  ASSERT_TRUE(p.wait_for_log("[e2e] lan ", kWait)) << e2e_line(p, "");
  EXPECT_EQ(e2e_line(p, "lan "),
            "lan Ready | Local service ready \u00b7 direct connection on the same Wi-Fi | phones=[\"Fixture Phone\"]");

  // The session re-asserts its stored name when it connects; the page's rename follows it.
  auto renamed = fixture_event(port, [](const Json& e) {
    return e.value("name", "") == "settings:update" && !e["args"].empty() &&
           e["args"][0] == Json{{"key", "device.pc_name"}, {"value", {{"pc_name", "E2E Desk"}}}};
  });
  ASSERT_TRUE(renamed) << e2e_line(p, "");
  ASSERT_TRUE(p.wait_for_log("[e2e] renamed", kWait));
  EXPECT_EQ(e2e_line(p, "renamed"), "renamed \u2192 name E2E Desk");

  auto released = fixture_event(port, [](const Json& e) { return e.value("name", "") == "pc:release-mobile"; });
  ASSERT_TRUE(released) << e2e_line(p, "");
  EXPECT_EQ(released->at("args").at(0), (Json{{"mobile_id", "p1"}}));

  // The browser sign-in: the address the stand-in browser was given names the loopback port and
  // the state; the browser's return carries the one-time nonce the program exchanges.
  ASSERT_TRUE(wait_until([&] { return read_all(opened).find('\n') != std::string::npos; }, kWait))
      << trail(p);
  std::string url = read_all(opened);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(url, m, std::regex(R"(^https://[^?]+/signin\?flow=desktop&port=(\d+)&state=([0-9a-f]+)\n$)")))
      << url;
  EXPECT_TRUE(p.wait_for_log("[e2e] signin waiting", kWait)) << trail(p);
  EXPECT_EQ(get_status_line(static_cast<std::uint16_t>(std::stoi(m[1].str())), "/cb?state=" + m[2].str() + "&t=nonce-e2e"),
            "HTTP/1.1 200 OK");
  ASSERT_TRUE(p.wait_for_log("[e2e] cloud ", kWait)) << trail(p) << [&] {
    std::string r;
    for (const auto& j : cloud.reports()) r += j.dump() + "\n";
    return r;
  }();
  // The relay connects meanwhile (the development CA reaches its wss dial): the state word is
  // the one of that moment.
  std::string card = e2e_line(p, "cloud ");
  EXPECT_TRUE(card == "cloud Connecting\u2026 | dic***r@example.test | PRO" ||
              card == "cloud Ready | dic***r@example.test | PRO")
      << card;
  // The page left its sign-in view on the new key's cloud state; the attempt still ended done.
  ASSERT_TRUE(p.wait_for_log("[e2e] signin poll ", kWait)) << trail(p);
  EXPECT_EQ(e2e_line(p, "signin poll "), "signin poll done key_set=true");
  // The relay's wss dial trusts the development build's test authority too.
  EXPECT_TRUE(p.wait_for_log("socket connected → " + endpoint + " (channel=cloud)", kWait)) << trail(p);
  auto exchange = cloud.wait_for(
      [](const Json& j) { return j.value("ev", "") == "request" && j.value("path", "") == "/api/auth/qr-exchange"; }, 60s);
  ASSERT_TRUE(exchange);
  EXPECT_EQ(util::parse_json(exchange->value("body", "")).value(), (Json{{"nonce", "nonce-e2e"}}));
  auto me = cloud.wait_for([](const Json& j) { return j.value("ev", "") == "request" && j.value("path", "") == "/api/me"; }, 60s);
  ASSERT_TRUE(me);
  EXPECT_NE(me->value("auth", Json()).dump().find("e2e-cloud-key"), std::string::npos) << me->dump();

  EXPECT_EQ(e2e_line(p, "FAILED"), "");
  for (const auto& line : p.log_entries()) EXPECT_EQ(line.find("UNCAUGHT"), std::string::npos) << line;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(kWait), 0);
}

}  // namespace
}  // namespace sorvane::testing
