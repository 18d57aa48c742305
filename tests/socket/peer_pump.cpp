// The pump of a live session against the real socket.io server: heartbeats about 5 s apart with
// Unix-millisecond stamps, the first on the first registered tick; the window in front sent as
// `focus:state` as soon as the session is registered with a phone present; and a server that
// stops answering while the session's handler thread is busy, which the refused heartbeats
// declare dead, the slot emptied and the channel dialled again.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/linux/data_protection_linux.hpp"
#include "socket/channel_dial.hpp"
#include "socket/credentials.hpp"
#include "socket/tray_state.hpp"
#include "support/forensic_capture.hpp"
#include "support/node_peer.hpp"
#include "support/sim_desktop.hpp"
#include "support/test_env.hpp"
#include "support/x11_peers.hpp"

namespace sorvane::socket {
namespace {

using namespace std::chrono_literals;
using testing::ForensicCapture;
using testing::NodePeer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_until;
using Json = nlohmann::json;

using testing::is_event;

const Json kRegisterAck = {{"token", "tok-$n"},
                           {"pc_id", "pc-$n"},
                           {"room_uuid", "room-$n"},
                           {"connectedMobiles", Json::array({"phone-1"})}};

class PumpPeer : public ::testing::Test {
 protected:
  explicit PumpPeer(std::vector<std::string> server_args = {})
      : server("sio-server.js", server_args) {}

  void SetUp() override {
    clear_tray_state_cache();
    platform::LinuxDataProtectionOptions o;
    o.key_dir = tmp / "keys";
    o.use_secret_service = false;
    protector = platform::make_linux_data_protector(o);
    sessions = new_sessions(Channel::lan);
    DialWiring w;
    w.sessions = sessions;
    w.offline = [] { return false; };
    w.emit_to_pages = [this](const std::string& event, const util::Json&) {
      std::unique_lock lock(mu);
      // Stands for a long injection: the handler thread stays busy until the test lets go.
      if (event == "sorvane://audio-pause") cv.wait(lock, [&] { return !hold_handlers; });
    };
    w.ensure_dialed = [this](Channel channel) {
      if (auto d = weak_dialer.lock()) d->dial_channel(url(), channel, std::nullopt);
    };
    w.env.protector = protector.get();
    w.env.watch_foreground = false;
    dialer = std::make_shared<ChannelDialer>(std::move(w));
    weak_dialer = dialer;
    ASSERT_TRUE(server.command("answer", {{"name", "pc:register"},
                                          {"replies", Json::array({kRegisterAck})}}));
    ASSERT_TRUE(server.command(
        "answer",
        {{"name", "pc:reconnect"},
         {"replies", Json::array({{{"connectedMobiles", Json::array({"phone-1"})}}})}}));
  }
  void TearDown() override {
    release_handlers();
    set_session(*sessions, Channel::lan, nullptr);
    dialer.reset();
    clear_tray_state_cache();
    // The process's one saver may still be sealing a record with this test's protector.
    EXPECT_TRUE(wait_credentials_saves(std::chrono::seconds(30)));
  }
  void release_handlers() {
    {
      std::lock_guard lock(mu);
      hold_handlers = false;
    }
    cv.notify_all();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  std::optional<Json> next_event(const std::string& name, std::chrono::milliseconds limit) {
    return server.wait_for([&](const Json& r) { return is_event(r, name); }, limit);
  }

  TempDir tmp;
  ScopedEnv data_home{"XDG_DATA_HOME", tmp.path().string()};
  ScopedEnv pc_name{"SORVANE_PC_NAME", std::string("Test Desk")};
  NodePeer server;
  std::unique_ptr<platform::DataProtector> protector;
  std::shared_ptr<Sessions> sessions;
  std::shared_ptr<ChannelDialer> dialer;
  std::weak_ptr<ChannelDialer> weak_dialer;
  std::mutex mu;
  std::condition_variable cv;
  bool hold_handlers = true;
};

TEST_F(PumpPeer, HeartbeatsEveryFiveSecondsAndTheWindowInFrontOnceAPhoneIsThere) {
  auto sim = testing::SimDesktop::create();
  sim->add_process(2000, "/usr/bin/gedit");
  sim->add_window(21, 2000, "notes.txt");
  sim->set_foreground(21);
  testing::ScopedDesktop desktop(sim->desktop());

  dialer->dial_channel(url(), Channel::lan, std::nullopt);
  auto reg = next_event("pc:register", 15s);
  ASSERT_TRUE(reg);
  std::int64_t registered_at = reg->at("t");

  auto focus = next_event("focus:state", 30s);
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->at("args").at(0),
            (Json{{"window_title", "notes.txt"}, {"process_name", "gedit"}}));
  // A tick comes every 500 ms; the bound leaves room for a loaded machine and still tells the
  // first registered tick from the next heartbeat period (5 s).
  constexpr std::int64_t kFirstTickMs = 2500;
  EXPECT_LT(focus->at("t").get<std::int64_t>() - registered_at, kFirstTickMs);
  EXPECT_FALSE(focus->at("acked"));

  auto beats = [&] {
    std::vector<Json> out;
    for (const auto& r : server.reports()) {
      if (is_event(r, "heartbeat")) out.push_back(r);
    }
    return out;
  };
  ASSERT_TRUE(wait_until([&] { return beats().size() >= 3; }, 60s));
  std::vector<std::int64_t> arrivals;
  for (const auto& beat : beats()) {
    EXPECT_FALSE(beat.at("acked"));
    std::int64_t t = beat.at("t");
    std::int64_t ts = beat.at("args").at(0).at("ts");
    EXPECT_LT(std::llabs(ts - t), 1000) << "ts is Unix milliseconds";
    arrivals.push_back(t);
  }
  EXPECT_LT(arrivals[0] - registered_at, kFirstTickMs) << "the first heartbeat goes with the first "
                                                  "registered tick";
  for (int i = 1; i < 3; ++i) {
    EXPECT_GE(arrivals[i] - arrivals[i - 1], 4900);
    EXPECT_LE(arrivals[i] - arrivals[i - 1], 7500);  // 5 s plus a tick, and a loaded machine's delays
  }
  EXPECT_EQ(server.count([](const Json& r) { return is_event(r, "focus:state"); }), 1u);
  EXPECT_EQ(cached_tray_state(), "Sorvane — connected (1 phone(s) online)");
}

class SilentPumpPeer : public PumpPeer {
 protected:
  SilentPumpPeer() : PumpPeer({"--ping-interval", "1000", "--ping-timeout", "1000"}) {}
  void TearDown() override {
    ::kill(server.pid(), SIGCONT);
    PumpPeer::TearDown();
  }
};

TEST_F(SilentPumpPeer, AServerThatStopsAnsweringIsDeclaredDeadAndDialledAgain) {
  ForensicCapture log;
  dialer->dial_channel(url(), Channel::lan, std::nullopt);
  ASSERT_TRUE(wait_until([&] { return channel_registered(*sessions, Channel::lan); }, 60s));
  ASSERT_TRUE(next_event("heartbeat", 30s));

  // The handler thread gets busy, then the server stops answering without closing anything.
  ASSERT_TRUE(server.command("emit", {{"name", "audio:pause"}, {"args", Json::array({{}})}}));
  ASSERT_TRUE(next_event("heartbeat", 30s));  // the server is still heard until it stops
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  auto stopped = std::chrono::steady_clock::now();

  // The ping deadline (2 s) ends the connection; two refused heartbeats 5 s apart follow.
  ASSERT_TRUE(wait_until(
      [&] {
        return log.contains("[pump] heartbeat emit FAILED twice consecutively (channel=lan)");
      },
      60s));
  EXPECT_LE(std::chrono::steady_clock::now() - stopped, 18s);  // about 10.5 s, with a loaded machine's delays
  EXPECT_EQ(log.matching("[pump] heartbeat emit FAILED (channel=lan) — candidate").size(), 1u);
  ASSERT_TRUE(wait_until(
      [&] { return log.contains("[socket] heartbeat death: emptying lan slot then ensure_dialed"); },
      30s));

  // The server answers again: the new session reconnects with its token and registers.
  ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
  auto reconnect = next_event("pc:reconnect", 20s);
  ASSERT_TRUE(reconnect);
  EXPECT_EQ(reconnect->at("args").at(0).at("token"), "tok-1");
  EXPECT_TRUE(wait_until([&] { return channel_registered(*sessions, Channel::lan); }, 60s));
  EXPECT_EQ(log.matching("[socket] heartbeat death:").size(), 1u);
}

}  // namespace
}  // namespace sorvane::socket
