// `make try` on a real X session: scripts/try-dictation.sh starts the development build with the
// stand-in speech server as its local server and the page that plays the phone; a text sent from
// that page arrives as a dictation in the focused xterm, with an answered
// inject:result and a timeline row for the pages; ending the script ends everything it started.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "platform/processes.hpp"
#include "sidecar/local_http.hpp"
#include "sidecar_peers.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/x11_peers.hpp"
#include "util/json.hpp"

namespace sorvane::sidecar {
namespace {

using namespace std::chrono_literals;
using testing::read_all;
using testing::run_capture_line;
using testing::wait_until;
using util::Json;

bool log_has(const std::filesystem::path& log, const std::string& needle) {
  return read_all(log).find(needle) != std::string::npos;
}

// The inject:result the program answered the stand-in for `id` (from the stand-in's record).
std::optional<Json> inject_result(std::uint16_t port, const std::string& id) {
  auto r = http_get_local("127.0.0.1", port, "/fixture/state", 1s);
  if (r.is_err() || r.value().status != 200) return std::nullopt;
  auto state = util::parse_json(r.value().body);
  if (state.is_err()) return std::nullopt;
  for (const auto& e : state.value().at("events")) {
    if (e.value("name", "") == "inject:result" && !e["args"].empty() &&
        e["args"][0].value("request_id", "") == id) {
      return e["args"][0];
    }
  }
  return std::nullopt;
}

TEST(TryDictation, ThePhonePagesTextIsTypedIntoTheFocusedWindowWithATimelineRow) {
  testing::TempDir dir;
  const std::uint16_t server_port = peers::free_port();
  const std::uint16_t phone_port = peers::free_port();
  const auto log = dir / "forensic.log";
  const auto pages = dir / "pages.log";
  testing::ScopedEnv a("TRY_SERVER_PORT", std::to_string(server_port));
  testing::ScopedEnv b("TRY_PHONE_PORT", std::to_string(phone_port));
  testing::ScopedEnv c("SORVANE_FORENSIC_PATH", log.string());
  testing::ScopedEnv d("SORVANE_PAGE_EVENT_LOG", pages.string());

  testing::XtermCat xterm("Sorvane try xterm");
  auto script = std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{"bash", (testing::source_dir() / "scripts" / "try-dictation.sh").string(),
                               testing::binary_dir().string(), "--sorvane-autostart"},
      false);
  ASSERT_TRUE(wait_until([&] { return log_has(log, "handshake ack LANDED via pc:register"); }, 60s))
      << read_all(log);
  // The capsule's page is up before the speech starts (earlier speech is not shown).
  ASSERT_TRUE(wait_until([&] { return log_has(log, "connection seed: lan=true"); }, 60s)) << read_all(log);

  testing::run_capture("xdotool windowactivate --sync " + std::to_string(xterm.window()));
  Json body = {{"text", "sent from the phone page\n"}, {"delay_ms", 0}};
  std::string answer = peers::post_local(phone_port, "/dictate", body.dump());
  ASSERT_NE(answer.find("200 OK"), std::string::npos) << answer;
  auto json_at = answer.find("\r\n\r\n");
  ASSERT_NE(json_at, std::string::npos);
  const std::string id = util::parse_json(answer.substr(json_at + 4)).value().value("request_id", "");
  ASSERT_FALSE(id.empty()) << answer;

  ASSERT_TRUE(wait_until([&] { return xterm.output().find("sent from the phone page") != std::string::npos; }, 20s))
      << xterm.output();
  ASSERT_TRUE(wait_until([&] { return inject_result(server_port, id).has_value(); }, 20s));
  EXPECT_EQ(inject_result(server_port, id)->value("ok", false), true);
  EXPECT_TRUE(wait_until([&] { return log_has(pages, "sorvane://history-updated "); }, 10s)) << read_all(pages);
  EXPECT_TRUE(log_has(pages, "sorvane://audio-start "));

  // Ending the script ends the program, its speech server and the phone page.
  ASSERT_EQ(::kill(script->pid(), SIGTERM), 0);
  EXPECT_TRUE(script->wait_exit(30s));
  EXPECT_TRUE(wait_until([&] {
    return platform::tcp_listeners(server_port).empty() && platform::tcp_listeners(phone_port).empty();
  }, 10s));
}

}  // namespace
}  // namespace sorvane::sidecar
