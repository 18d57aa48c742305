// The real `sorvane` executable with no SORVANE_SERVER_URL: it finds the speech server fixture
// as its server.js (a development build's test folder), starts it, registers on lan, types a
// dictation into a focused xterm, restarts the server after the test kills it (the supervisor,
// with short pauses), types again, and leaves no server process when it ends; and when another
// user takes the port after the server died, the lan session's reconnection refuses to go there.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/processes.hpp"
#include "sidecar/local_http.hpp"
#include "sidecar/state.hpp"
#include "sidecar_peers.hpp"
#include "support/launch.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/x11_peers.hpp"
#include "util/json.hpp"

namespace sorvane::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::wait_until;
using util::Json;

// What the fixture says of itself: its pid and the events the program sent it.
std::optional<Json> fixture_state(std::uint16_t port) {
  auto r = http_get_local("127.0.0.1", port, "/fixture/state", 10s);
  if (r.is_err() || r.value().status != 200) return std::nullopt;
  auto j = util::parse_json(r.value().body);
  if (j.is_err()) return std::nullopt;
  return j.value();
}

std::optional<std::uint32_t> fixture_pid(std::uint16_t port) {
  auto s = fixture_state(port);
  if (!s) return std::nullopt;
  return s->value("pid", 0u);
}

// The `inject:result` the program answered for the request id.
std::optional<Json> inject_result(std::uint16_t port, const std::string& id) {
  auto s = fixture_state(port);
  if (!s) return std::nullopt;
  for (const auto& e : s->at("events")) {
    if (e.value("name", "") == "inject:result" && !e["args"].empty() && e["args"][0].value("request_id", "") == id) {
      return e["args"][0];
    }
  }
  return std::nullopt;
}

// The program's environment for a launch on `port` against the stand-in server, linked into
// dir/script; the pages' events go to dir/pages.log.
std::map<std::string, std::string> launch_extra(const TempDir& dir, const std::string& port) {
  fs::create_directories(dir / "script");
  fs::create_symlink(peers::fixture_script(), dir / "script" / "server.js");
  return {{"DISPLAY", std::getenv("DISPLAY")},
          {"SORVANE_SIDECAR_PORT", port},
          {"SORVANE_DEV_SERVER_JS_DIR", (dir / "script").string()},
          {"SORVANE_PAGE_EVENT_LOG", (dir / "pages.log").string()}};
}

void dictate(std::uint16_t port, const std::string& text, const std::string& id) {
  Json body = {{"name", "inject:request"}, {"args", Json::array({{{"text", text}, {"request_id", id}}})}};
  ASSERT_NE(peers::post_local(port, "/fixture/emit", body.dump()).find("200"), std::string::npos);
}

TEST(LocalServerOnX11, StartedTypedRestartedTypedAgainAndGoneAtExit) {
  TempDir dir;
  testing::LaunchEnv env(dir.path());
  std::uint16_t port = peers::free_port();
  std::string p = std::to_string(port);
  testing::XtermCat xterm("Sorvane local server xterm");
  auto pages = dir / "pages.log";
  auto extra = launch_extra(dir, p);
  extra["SORVANE_DEV_SUPERVISOR_MS"] = "500";
  testing::Launched app(env, dir / "log.txt", extra, {"--sorvane-autostart"});
  ASSERT_TRUE(app.wait_for_log("handshake ack LANDED via pc:register", 60s)) << testing::read_all(app.log());
  EXPECT_TRUE(app.wait_for_log("[sidecar] socket connected → http://127.0.0.1:" + p + " (channel=lan)", 60s));
  auto first = fixture_pid(port);
  ASSERT_TRUE(first);
  // The pages were told, with the record's keys in their order.
  EXPECT_NE(testing::read_all(pages).find("sorvane://sidecar-state {\"phase\":\"healthy\",\"endpoint\":\"http://127.0.0.1:" +
                                          p + "\",\"detail\":null}"),
            std::string::npos);

  testing::run_capture("xdotool windowactivate --sync " + std::to_string(xterm.window()));
  dictate(port, "typed through our own server\n", "local-1");
  ASSERT_TRUE(wait_until([&] { return inject_result(port, "local-1").has_value(); }, 60s));
  EXPECT_EQ(inject_result(port, "local-1")->value("ok", false), true);
  ASSERT_TRUE(wait_until([&] { return xterm.output().find("typed through our own server") != std::string::npos; }, 60s));

  // The server dies; the supervisor notices and starts a new one, which the lan channel reaches.
  ASSERT_EQ(::kill(static_cast<pid_t>(*first), SIGKILL), 0);
  ASSERT_TRUE(app.wait_for_log("supervisor: local server is GONE", 60s));
  std::optional<std::uint32_t> second;
  ASSERT_TRUE(wait_until(
      [&] {
        second = fixture_pid(port);
        return second && *second != *first;
      },
      60s));
  ASSERT_TRUE(wait_until([&] { return testing::count_containing(app.log_entries(), "handshake ack LANDED") >= 2; }, 60s));
  testing::run_capture("xdotool windowactivate --sync " + std::to_string(xterm.window()));
  dictate(port, "typed after the restart\n", "local-2");
  ASSERT_TRUE(wait_until([&] { return inject_result(port, "local-2").has_value(); }, 60s));
  EXPECT_EQ(inject_result(port, "local-2")->value("ok", false), true);
  ASSERT_TRUE(wait_until([&] { return xterm.output().find("typed after the restart") != std::string::npos; }, 60s))
      << xterm.output();

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(60s), 0);
  EXPECT_TRUE(peers::wait_gone(*second, 60s));
  EXPECT_TRUE(peers::wait_gone(*first, 60s));
  EXPECT_TRUE(platform::tcp_listeners(port).empty());
  auto entries = testing::log_entries(testing::read_all(app.log()));
  EXPECT_EQ(testing::count_containing(entries, "[sidecar] child terminated: the desktop is exiting"), 1u);
}

// The running program loses its server and another local user takes the port on 127.0.0.1: the
// lan session's own reconnection looks first and refuses (the pages are told the port is
// displaced); the other user's listener never gets a socket.io connection of this PC.
TEST(LocalServerOnX11, TheLanReconnectionRefusesAnotherUsersListenerOnOurPort) {
  if (!peers::can_act_as_another_user()) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  testing::LaunchEnv env(dir.path());
  std::uint16_t port = peers::free_port();
  std::string p = std::to_string(port);
  auto pages = dir / "pages.log";
  auto extra = launch_extra(dir, p);
  testing::Launched app(env, dir / "log.txt", extra, {"--sorvane-autostart"});
  ASSERT_TRUE(app.wait_for_log("handshake ack LANDED via pc:register", 60s)) << testing::read_all(app.log());
  auto ours = fixture_pid(port);
  ASSERT_TRUE(ours);

  ASSERT_EQ(::kill(static_cast<pid_t>(*ours), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return platform::tcp_listeners(port).empty(); }, 60s));
  peers::ForeignListener foreign("127.0.0.1", port);
  ASSERT_TRUE(foreign.ready());

  const std::string why = "socket 127.0.0.1:" + p + " belongs to uid 65534";
  ASSERT_TRUE(app.wait_for_log("[socket] reconnection REFUSED — " + why + "; no further attempts", 60s))
      << testing::read_all(app.log());
  EXPECT_TRUE(app.wait_for_log("[sidecar] redial: REFUSED to trust the listener on :" + p +
                                   " — it is not this user's (" + why + ")",
                               10s));
  const std::string displaced = "sorvane://sidecar-state " +
                                sidecar_status_of(phase::Failed{err::PortOccupiedForeign{port}}, std::nullopt)
                                    .to_json()
                                    .dump();
  EXPECT_TRUE(wait_until([&] { return testing::read_all(pages).find(displaced) != std::string::npos; }, 10s))
      << testing::read_all(pages);
  for (const auto& line : foreign.requests()) {
    EXPECT_EQ(line.find("/socket.io/"), std::string::npos) << line;
  }

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(60s), 0);
}

}  // namespace
}  // namespace sorvane::sidecar
