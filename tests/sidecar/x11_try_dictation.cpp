// `make try` on a real X session: scripts/try-dictation.sh starts the development build with the
// stand-in speech server as its local server and the page that plays the phone; a text sent from
// that page arrives as a dictation in the focused xterm, with the capsule shown, an answered
// inject:result and a timeline row for the pages; ending the script ends everything it started.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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

TEST(TryDictation, ThePhonePagesTextIsTypedIntoTheFocusedWindowWithCapsuleAndTimelineRow) {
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
  // The capsule's page listens before the speech starts (earlier speech is not shown). It may
  // have asked for its seed before the local channel existed; the channel's frames follow then.
  ASSERT_TRUE(wait_until([&] { return log_has(log, " connection seed: "); }, 60s)) << read_all(log);

  testing::run_capture("xdotool windowactivate --sync " + std::to_string(xterm.window()));
  // The capsule shows while the phone speaks and hides soon after the text is typed: look for
  // it from before the dictation starts until it has been seen.
  std::atomic<bool> capsule_seen{false};
  std::jthread capsule_watch([&](std::stop_token stop) {
    while (!capsule_seen && !stop.stop_requested()) {
      if (!run_capture_line("xdotool search --onlyvisible --name '^Sorvane Capsule$' | head -n 1").empty()) {
        capsule_seen = true;
      }
    }
  });
  Json body = {{"text", "sent from the phone page\n"}, {"delay_ms", 0}};
  std::string answer = peers::post_local(phone_port, "/dictate", body.dump());
  ASSERT_NE(answer.find("200 OK"), std::string::npos) << answer;
  auto json_at = answer.find("\r\n\r\n");
  ASSERT_NE(json_at, std::string::npos);
  const std::string id = util::parse_json(answer.substr(json_at + 4)).value().value("request_id", "");
  ASSERT_FALSE(id.empty()) << answer;

  ASSERT_TRUE(wait_until([&] { return xterm.output().find("sent from the phone page") != std::string::npos; }, 60s))
      << xterm.output();
  ASSERT_TRUE(wait_until([&] { return inject_result(server_port, id).has_value(); }, 60s));
  EXPECT_EQ(inject_result(server_port, id)->value("ok", false), true);
  EXPECT_TRUE(wait_until([&] { return log_has(pages, "sorvane://history-updated "); }, 60s)) << read_all(pages);
  EXPECT_TRUE(log_has(pages, "sorvane://audio-start "));
  EXPECT_TRUE(wait_until([&] { return capsule_seen.load(); }, 60s))
      << "the capsule shows the dictation\n" << read_all(log) << "\n--- page events\n" << read_all(pages);
  // The phone page speaks as a phone that the server announced present, as a real phone does.
  EXPECT_TRUE(log_has(log, "pc:mobile-joined phone-page (mobiles=1)")) << read_all(log);
  capsule_watch.request_stop();
  capsule_watch.join();

  // Ending the script ends the program, its speech server and the phone page.
  ASSERT_EQ(::kill(script->pid(), SIGTERM), 0);
  EXPECT_TRUE(script->wait_exit(60s));
  EXPECT_TRUE(wait_until([&] {
    return platform::tcp_listeners(server_port).empty() && platform::tcp_listeners(phone_port).empty();
  }, 60s));
}

}  // namespace
}  // namespace sorvane::sidecar
