// The first dictation end to end: the real `sorvane` executable pointed at the socket.io fixture
// by SORVANE_SERVER_URL types an `inject:request` into a focused xterm running `cat`, answers
// `inject:result`, tells the pages, and never types the same request id twice, also after a
// restart; the phone's Enter key ends a line; malformed requests type nothing. And the lan channel
// refusing a request while the capsule is held on the cloud channel (both sessions in this process,
// on the X11 desktop).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/desktop.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "socket/channel_dial.hpp"
#include "socket/row_pictures.hpp"
#include "support/forensic_capture.hpp"
#include "support/launch.hpp"
#include "support/log_capture.hpp"
#include "support/node_peer.hpp"
#include "support/test_env.hpp"
#include "support/x11_peers.hpp"

namespace sorvane::socket {
namespace {

using namespace std::chrono_literals;
using testing::NodePeer;
using testing::TempDir;
using testing::wait_until;
using Json = nlohmann::json;

const Json kRegisterAck = {{"token", "tok-$n"},
                           {"pc_id", "pc-$n"},
                           {"room_uuid", "room-$n"},
                           {"connectedMobiles", Json::array()}};

using testing::is_event;

void activate(std::uint64_t window) {
  testing::run_capture("xdotool windowactivate --sync " + std::to_string(window));
}

std::size_t occurrences(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

struct Fixture {
  NodePeer server{"sio-server.js", {}};
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  void inject(Json body) {
    ASSERT_TRUE(server.command(
        "emit", {{"name", "inject:request"}, {"args", Json::array({std::move(body)})}}));
  }
  std::optional<Json> result(std::chrono::milliseconds limit = 60s) {
    auto r = server.wait_for([](const Json& j) { return is_event(j, "inject:result"); }, limit);
    if (!r) return std::nullopt;
    return r->at("args").at(0);
  }
};

TEST(FirstDictation, TypedOnceAnsweredAndRememberedAcrossARestart) {
  TempDir dir;
  testing::LaunchEnv env(dir.path());
  Fixture fx;
  ASSERT_TRUE(fx.server.command(
      "answer", {{"name", "pc:register"}, {"replies", Json::array({kRegisterAck})}}));
  testing::XtermCat xterm("Sorvane dictation xterm");
  auto pages = dir / "pages.log";
  std::map<std::string, std::string> extra{{"DISPLAY", std::getenv("DISPLAY")},
                                           {"SORVANE_SERVER_URL", fx.url()},
                                           {"SORVANE_PAGE_EVENT_LOG", pages.string()}};
  const std::string line = "Dictated h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93 one";
  {
    testing::Launched p(env, dir / "first.log", extra, {"--sorvane-autostart"});
    ASSERT_TRUE(p.wait_for_log("handshake ack LANDED via pc:register", 60s)) << p.stderr_text();
    activate(xterm.window());

    fx.inject({{"text", line + "\n"}, {"request_id", "req-1"}, {"source", "stt"}});
    auto r = fx.result();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("ok"), true) << r->dump();
    EXPECT_EQ(r->at("request_id"), "req-1");
    EXPECT_FALSE(r->contains("row_id"));
    EXPECT_FALSE(r->contains("channel"));
    ASSERT_TRUE(wait_until([&] { return occurrences(xterm.output(), line) == 1; }, 60s))
        << xterm.output();

    // The same request id again: answered, not typed.
    fx.inject({{"text", line + "\n"}, {"request_id", "req-1"}});
    auto again = fx.result();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at("request_id"), "req-1");
    EXPECT_EQ(again->at("ok"), true);

    // Malformed requests: answered or dropped, never typed, never fatal.
    fx.inject({{"request_id", "no-text"}});
    fx.inject({{"text", 42}, {"request_id", "number"}});
    ASSERT_TRUE(fx.server.command(
        "emit", {{"name", "inject:request"}, {"args", Json::array({"just a string"})}}));
    ASSERT_TRUE(fx.server.command("emit", {{"name", "inject:request"}, {"args", Json::array()}}));
    ASSERT_TRUE(fx.server.command("emit_binary", {{"name", "inject:request"}}));
    fx.inject({{"text", std::string(150'000, 'x') + "\n"}, {"request_id", "too-long"}});
    auto too_long = fx.result();
    ASSERT_TRUE(too_long);
    EXPECT_EQ(too_long->at("request_id"), "too-long");
    EXPECT_EQ(too_long->at("ok"), false);
    ASSERT_TRUE(p.wait_for_log("inject:request arrived as a NON-TEXT payload", 60s));
    EXPECT_TRUE(p.wait_for_log("inject:request arrived EMPTY — dropped with no result", 60s));
    EXPECT_EQ(
        testing::count_containing(p.log_entries(), "inject:request UNPARSEABLE (no `text` field?)"),
        3u);

    auto page_log = testing::read_all(pages);
    EXPECT_NE(page_log.find("sorvane://history-updated "), std::string::npos);
    auto at = page_log.find("sorvane://inject-result ");
    ASSERT_NE(at, std::string::npos);
    auto page_result = Json::parse(page_log.substr(at + 24, page_log.find('\n', at) - at - 24));
    EXPECT_EQ(page_result.at("channel"), "lan");
    EXPECT_EQ(page_result.at("request_id"), "req-1");
    EXPECT_TRUE(page_result.contains("row_id"));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(60s), 0);
  }
  {
    // A new run reconnects with the saved token and still knows req-1 from its ledger.
    testing::Launched p(env, dir / "second.log", extra, {"--sorvane-autostart"});
    ASSERT_TRUE(fx.server.wait_for([](const Json& j) { return is_event(j, "pc:reconnect"); }, 60s));
    ASSERT_TRUE(p.wait_for_log("handshake ack LANDED via pc:reconnect", 60s));
    activate(xterm.window());
    fx.inject({{"text", line + "\n"}, {"request_id", "req-1"}});
    auto replay = fx.result();
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->at("request_id"), "req-1");
    EXPECT_EQ(replay->at("ok"), true);
    fx.inject({{"text", "Second sentence\n"}, {"request_id", "req-2"}});
    auto second = fx.result();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at("ok"), true);
    ASSERT_TRUE(wait_until(
        [&] { return xterm.output().find("Second sentence") != std::string::npos; }, 60s));

    // A line without its end, then the phone's Enter key.
    fx.inject({{"text", "Ends with the Enter key"}, {"request_id", "req-3"}});
    ASSERT_TRUE(fx.result());
    ASSERT_TRUE(fx.server.command(
        "emit", {{"name", "control:key"},
                 {"args", Json::array({{{"kind", "enter"}, {"request_id", "key-1"}}})}}));
    auto key =
        fx.server.wait_for([](const Json& j) { return is_event(j, "control:key-result"); }, 60s);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->at("args").at(0).value("request_id", ""), "key-1");
    ASSERT_TRUE(wait_until(
        [&] { return xterm.output().find("Ends with the Enter key") != std::string::npos; }, 60s))
        << xterm.output();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(60s), 0);
  }
  EXPECT_EQ(occurrences(xterm.output(), line), 1u) << xterm.output();
  EXPECT_EQ(xterm.output().find("xxxxxxxxxx"), std::string::npos);
}

TEST(FirstDictation, LanRefusesWhileThePhoneHoldsTheCapsuleOnCloud) {
  TempDir tmp;
  testing::ScopedEnv data_home{"XDG_DATA_HOME", tmp.path().string()};
  platform::install_desktop(platform::linux_backend::make_x11_desktop());
  testing::XtermCat xterm("Sorvane refusal xterm");
  activate(xterm.window());
  Fixture lan, cloud;
  for (auto* fx : {&lan, &cloud}) {
    ASSERT_TRUE(fx->server.command(
        "answer", {{"name", "pc:register"}, {"replies", Json::array({kRegisterAck})}}));
  }
  platform::LinuxDataProtectionOptions o;
  o.key_dir = tmp / "keys";
  o.use_secret_service = false;
  auto protector = platform::make_linux_data_protector(o);
  auto sessions = new_sessions(Channel::lan);
  std::mutex mu;
  std::vector<std::string> page_events;
  std::vector<Json> rows;
  DialWiring w;
  w.sessions = sessions;
  w.emit_to_pages = [&](const std::string& event, const util::Json& payload) {
    std::lock_guard lock(mu);
    page_events.push_back(event);
    if (event == "sorvane://history-updated") rows.push_back(payload.value("item", Json::object()));
  };
  w.env.protector = protector.get();
  auto dialer = std::make_shared<ChannelDialer>(std::move(w));
  dialer->dial_channel(lan.url(), Channel::lan, std::nullopt);
  dialer->dial_channel(cloud.url(), Channel::cloud, std::nullopt);
  ASSERT_TRUE(dialer->wait_idle(60s));
  ASSERT_TRUE(wait_until(
      [&] {
        return channel_registered(*sessions, Channel::lan) &&
               channel_registered(*sessions, Channel::cloud);
      },
      60s));

  ASSERT_TRUE(cloud.server.command(
      "emit", {{"name", "pc:mobile-joined"}, {"args", Json::array({{{"mobile_id", "phone-c"}}})}}));
  ASSERT_TRUE(wait_until([&] { return current_primary_channel(*sessions) == Channel::cloud; }, 60s));
  lan.inject({{"text", "must not appear\n"}, {"request_id", "req-np"}});
  auto r = lan.result(60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"ok", false},
                      {"mode", "sendinput"},
                      {"error", "INJECT_NOT_PRIMARY"},
                      {"request_id", "req-np"}}));
  // A picture refused the same way still keeps its picture with its row, like every minted row.
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  lan.inject({{"text", ""}, {"request_id", "np-img"}, {"source", "image"}, {"entry_type", "image"},
              {"image_b64", png}, {"image_mime", "image/png"}});
  ASSERT_TRUE(wait_until(
      [&] { return lan.server.count([](const Json& j) { return is_event(j, "inject:result"); }) == 2u; }, 60s));
  {
    std::lock_guard lock(mu);
    auto row = std::find_if(rows.begin(), rows.end(), [](const Json& r) { return r.value("id", "") == "req:np-img"; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->value("full_image", false), true) << row->dump();
  }
  EXPECT_TRUE(find_row_picture(timeline_images_dir(), "req:np-img")) << "the refused row's picture was not kept";
  // A request without text on the channel that is not primary gets no answer at all.
  lan.inject({{"request_id", "np-no-text"}});
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(lan.server.count([](const Json& j) { return is_event(j, "inject:result"); }), 2u);
  EXPECT_EQ(xterm.output(), "");
  {
    std::lock_guard lock(mu);
    EXPECT_NE(std::find(page_events.begin(), page_events.end(), "sorvane://history-updated"),
              page_events.end());
    EXPECT_EQ(std::find(page_events.begin(), page_events.end(), "sorvane://inject-result"),
              page_events.end());
  }
  set_session(*sessions, Channel::lan, nullptr);
  set_session(*sessions, Channel::cloud, nullptr);
}

// The program killed while it types a request: after the restart, a re-send of the same id is
// answered as of unknown outcome and nothing of it is typed again.
TEST(FirstDictation, KilledWhileTypingNeverTypesTheIdAgain) {
  TempDir dir;
  testing::LaunchEnv env(dir.path());
  Fixture fx;
  ASSERT_TRUE(fx.server.command(
      "answer", {{"name", "pc:register"}, {"replies", Json::array({kRegisterAck})}}));
  testing::XtermCat xterm("Sorvane crash xterm");
  std::map<std::string, std::string> extra{{"DISPLAY", std::getenv("DISPLAY")},
                                           {"SORVANE_SERVER_URL", fx.url()}};
  std::string text;
  for (int i = 0; i < 150; ++i) text += fmt::format("crash line {:03} of a long dictation\n", i);
  {
    testing::Launched p(env, dir / "first.log", extra, {"--sorvane-autostart"});
    ASSERT_TRUE(p.wait_for_log("handshake ack LANDED via pc:register", 60s)) << p.stderr_text();
    // The token is sealed into its file on a thread of its own, which may wait on the keyring:
    // the kill comes once it is there, or the restart has no token to reconnect with. A fresh
    // profile has no file before that save (it is written atomically).
    const std::filesystem::path saved = env.home / ".local/share" / "Sorvane" / "credentials.bin";
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(saved); }, 60s));
    activate(xterm.window());
    fx.inject({{"text", text}, {"request_id", "crash-1"}});
    // The first line has gone in: the typing is under way.
    ASSERT_TRUE(wait_until(
        [&] { return xterm.output().find("crash line 000") != std::string::npos; }, 60s));
    p.signal(SIGKILL);
    p.wait(60s);
  }
  ASSERT_EQ(xterm.output().find("crash line 149"), std::string::npos)
      << "the typing ended before the kill; the test proves nothing";
  {
    testing::Launched p(env, dir / "second.log", extra, {"--sorvane-autostart"});
    ASSERT_TRUE(fx.server.wait_for([](const Json& j) { return is_event(j, "pc:reconnect"); }, 60s));
    ASSERT_TRUE(p.wait_for_log("handshake ack LANDED via pc:reconnect", 60s));
    activate(xterm.window());
    fx.inject({{"text", text}, {"request_id", "crash-1"}});
    auto r = fx.result();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Json{{"ok", false},
                        {"mode", "clipboard"},
                        {"error", "INJECT_SUBMISSION_UNCERTAIN"},
                        {"request_id", "crash-1"}}));
    std::this_thread::sleep_for(500ms);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(60s), 0);
  }
  EXPECT_EQ(occurrences(xterm.output(), "crash line 000"), 1u) << xterm.output();
}

}  // namespace
}  // namespace sorvane::socket
