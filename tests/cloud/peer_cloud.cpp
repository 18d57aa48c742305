// The cloud code against real peers: live sessions to the real socket.io server, where only the
// cloud session carries the refusal hook (an "auth:expired" on both channels revokes the Cloud
// Key once and ends only the cloud session), and the real executable, which loads cloud.bin
// through the real data protection at start and hands a stored key to the cloud dial. No log
// line of either holds more of the key than its head.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <mutex>

#include "cloud/cloud_status.hpp"
#include "cloud/relay_refusal.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "socket/channel_dial.hpp"
#include "socket/credentials.hpp"
#include "support/forensic_capture.hpp"
#include "support/launch.hpp"
#include "support/log_capture.hpp"
#include "support/node_peer.hpp"
#include "support/test_env.hpp"
#include "support/x11_peers.hpp"

namespace sorvane::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using socket::Channel;
using testing::ForensicCapture;
using testing::NodePeer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_until;
using Json = nlohmann::json;

const std::string kKey =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhY2N0LTciLCJwbGFuIjoicHJvIn0.c2lnbmF0dXJlLXNlY3JldA";

const Json kRegisterAck = {{"token", "tok-$n"},
                           {"pc_id", "pc-$n"},
                           {"room_uuid", "room-$n"},
                           {"short_code", "482913"},
                           {"expires_in_ms", 60000},
                           {"pcid", "123456789"},
                           {"connectedMobiles", Json::array()}};

std::unique_ptr<platform::DataProtector> key_file_protector(const fs::path& dir) {
  platform::LinuxDataProtectionOptions o;
  o.key_dir = dir;
  o.use_secret_service = false;
  return platform::make_linux_data_protector(o);
}

class CloudPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    protector = key_file_protector(tmp / "keys");
    links = std::make_shared<CloudLinks>();
    ASSERT_TRUE(save_cloud_config({url(), kKey, std::nullopt}, tmp / "cloud.bin", *protector).is_ok());
    links->state = new_cloud_state(tmp / "cloud.bin", protector.get());
    links->sessions = sessions;
    links->emit_to_pages = [this](const std::string& event, const util::Json& payload) {
      std::lock_guard lock(mu);
      page_events.emplace_back(event, payload);
    };
    socket::DialWiring w;
    w.sessions = sessions;
    w.emit_to_pages = links->emit_to_pages;
    w.emit_cloud_state = [l = links] { emit_cloud_state(*l); };
    w.cloud_refusal_hook = relay_refusal_callback(links);
    w.env.protector = protector.get();
    w.env.watch_foreground = false;
    dialer = std::make_shared<socket::ChannelDialer>(std::move(w));
  }
  void TearDown() override {
    socket::set_session(*sessions, Channel::lan, nullptr);
    socket::set_session(*sessions, Channel::cloud, nullptr);
    dialer.reset();
    // The process's one saver may still be sealing a record with this test's protector.
    EXPECT_TRUE(socket::wait_credentials_saves(std::chrono::seconds(30)));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  std::vector<util::Json> cloud_states() {
    std::lock_guard lock(mu);
    std::vector<util::Json> out;
    for (const auto& [event, payload] : page_events) {
      if (event == "sorvane://cloud-state") out.push_back(payload);
    }
    return out;
  }

  TempDir tmp;
  ScopedEnv data_home{"XDG_DATA_HOME", tmp.path().string()};
  ScopedEnv pc_name{"SORVANE_PC_NAME", std::string("Test Desk")};
  ForensicCapture log;
  NodePeer server{"sio-server.js", {}};
  std::unique_ptr<platform::DataProtector> protector;
  std::shared_ptr<socket::Sessions> sessions = socket::new_sessions(Channel::lan);
  std::shared_ptr<CloudLinks> links;
  std::shared_ptr<socket::ChannelDialer> dialer;
  std::mutex mu;
  std::vector<std::pair<std::string, util::Json>> page_events;
};

TEST_F(CloudPeer, AuthExpiredOnBothChannelsRevokesTheKeyThroughTheCloudSessionOnly) {
  ASSERT_TRUE(server.command("answer", {{"name", "pc:register"}, {"replies", Json::array({kRegisterAck})}}));
  dialer->dial_channel(url(), Channel::lan, std::nullopt);
  dialer->dial_channel(url(), Channel::cloud, cloud_config_snapshot(*links->state).jwt);
  ASSERT_TRUE(dialer->wait_idle(15s));
  ASSERT_TRUE(wait_until([&] {
    return socket::channel_registered(*sessions, Channel::lan) &&
           socket::channel_registered(*sessions, Channel::cloud);
  }, 10s));
  ASSERT_TRUE(server.command("emit", {{"name", "auth:expired"}, {"args", Json::array()}}));
  ASSERT_TRUE(wait_until([&] { return !socket::has_session(*sessions, Channel::cloud); }, 60s));
  // The refusal's own emission (a re-emission for the registered flag may come either side).
  auto refused = [&]() -> std::optional<util::Json> {
    for (const auto& s : cloud_states()) {
      if (s["auth_error"] == "auth:expired") return s;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(wait_until([&] { return refused().has_value(); }, 30s));
  EXPECT_EQ((*refused())["readiness"], "rejected");
  EXPECT_EQ((*refused())["key_set"], false);
  EXPECT_EQ(load_cloud_config(tmp / "cloud.bin", *protector),
            (CloudConfig{url(), std::nullopt, "auth:expired"}));
  EXPECT_TRUE(socket::has_session(*sessions, Channel::lan));
  ASSERT_TRUE(log.contains("[socket] auth:expired — clearing token, re-registering"));
  EXPECT_EQ(log.matching("[cloud] relay refused identity (auth:expired) — account_level=true").size(), 1u);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kKey.substr(6)), std::string::npos) << line;
}

TEST(CloudLaunch, TheProgramLoadsCloudBinAtStartAndHandsAReadyKeyToTheCloudDial) {
  TempDir dir;
  testing::LaunchEnv env(dir.path());
  fs::path folder = env.home / ".local/share/Sorvane";
  auto protector = key_file_protector(folder / "keys");
  // A relay that does not answer: the list is asked twice, then the endpoint is dialled as given.
  ASSERT_TRUE(save_cloud_config({"https://127.0.0.1:9/", kKey, std::nullopt}, folder / "cloud.bin",
                                *protector)
                  .is_ok());
  testing::Launched p(env, dir / "log.txt", {}, {"--sorvane-autostart"});
  ASSERT_TRUE(p.wait_for_log("[cloud] relay node: node selection made NO choice: /api/node/list "
                             "produced no answer on 2 asks (8s each)",
                             20s));
  ASSERT_TRUE(p.wait_for_log("[cloud] dialing relay https://127.0.0.1:9/ with Cloud Key (head=eyJhbG)", 30s));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(20s), 0);
  for (const auto& line : p.log_entries()) EXPECT_EQ(line.find(kKey.substr(6)), std::string::npos) << line;

  // A cloud.bin of another user's key reads as no key at all.
  TempDir dir2;
  testing::LaunchEnv env2(dir2.path());
  fs::path folder2 = env2.home / ".local/share/Sorvane";
  fs::create_directories(folder2);
  testing::write_all(folder2 / "cloud.bin", testing::read_all(folder / "cloud.bin"));
  testing::Launched q(env2, dir2 / "log.txt", {}, {"--sorvane-autostart"});
  ASSERT_TRUE(q.wait_for_log(
      "[cloud] relay NOT dialable: no_endpoint — cloud slot stays empty (LAN untouched)", 20s));
  q.signal(SIGTERM);
  EXPECT_EQ(q.wait(20s), 0);
}

}  // namespace
}  // namespace sorvane::cloud
