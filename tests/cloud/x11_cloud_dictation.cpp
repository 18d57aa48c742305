// Dictation through the cloud channel end to end, on the X11 desktop: a saved Cloud Key with the
// HTTPS cloud fixture as its endpoint is dialled by the cloud dial at the chosen relay node over
// wss with the key in the socket.io auth; the PC registers, a phone joins on the cloud channel,
// and an `inject:request` sent there is typed into a focused xterm and answered.
#include <gtest/gtest.h>

#include <chrono>

#include "cloud/cloud_dial.hpp"
#include "cloud/relay_latency.hpp"
#include "platform/desktop.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "socket/channel_dial.hpp"
#include "support/node_peer.hpp"
#include "support/test_env.hpp"
#include "support/test_tls.hpp"
#include "support/x11_peers.hpp"

namespace sorvane::cloud {
namespace {

using namespace std::chrono_literals;
using socket::Channel;
using testing::NodePeer;
using testing::wait_until;
using Json = nlohmann::json;

const std::string kKey =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhY2N0LTciLCJwbGFuIjoicHJvIn0.c2lnbmF0dXJlLXNlY3JldA";

using testing::is_event;

TEST(CloudDictation, ASavedKeyDialsTheRelayRegistersAndTypesADictation) {
  testing::TempDir tmp;
  testing::ScopedEnv data_home{"XDG_DATA_HOME", tmp.path().string()};
  testing::ScopedEnv pc_name{"SORVANE_PC_NAME", std::string("Cloud Desk")};
  auto certs = testing::make_test_certificates(tmp / "", "IP:127.0.0.1");
  NodePeer fx{"cloud-server.js", {"--cert", certs.server_cert.string(), "--key", certs.server_key.string()}};
  ASSERT_TRUE(fx.command("answer", {{"name", "pc:register"},
                                    {"replies", Json::array({{{"token", "tok-1"},
                                                              {"pc_id", "pc-1"},
                                                              {"room_uuid", "room-1"},
                                                              {"connectedMobiles", Json::array()}}})}}));
  platform::install_desktop(platform::linux_backend::make_x11_desktop());
  testing::XtermCat xterm("Sorvane cloud xterm");
  testing::run_capture("xdotool windowactivate --sync " + std::to_string(xterm.window()));

  platform::LinuxDataProtectionOptions o;
  o.key_dir = tmp / "keys";
  o.use_secret_service = false;
  auto protector = platform::make_linux_data_protector(o);
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(fx.port());
  ASSERT_TRUE(save_cloud_config({endpoint, kKey, std::nullopt}, tmp / "cloud.bin", *protector).is_ok());

  auto sessions = socket::new_sessions(Channel::lan);
  socket::DialWiring w;
  w.sessions = sessions;
  w.emit_to_pages = [](const std::string&, const util::Json&) {};
  w.env.protector = protector.get();
  w.env.extra_ca_file = certs.ca_cert;
  auto dialer = std::make_shared<socket::ChannelDialer>(std::move(w));
  auto links = std::make_shared<CloudLinks>();
  links->state = new_cloud_state(tmp / "cloud.bin", protector.get());
  links->sessions = sessions;
  links->ca_file = certs.ca_cert;
  links->registration_due = [&] { return socket::channel_lacks_token(*protector); };
  links->dial_channel = [dialer](std::string address, Channel c, std::optional<std::string> jwt) {
    dialer->dial_channel(std::move(address), c, std::move(jwt));
  };

  spawn_cloud_dial(links);
  auto conn = fx.wait_ev("connection", 60s);
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)["auth"], (Json{{"jwt", kKey}}));
  EXPECT_EQ((*conn)["port"], fx.ready()["nodes"][0]);  // the writer: no token yet
  ASSERT_TRUE(wait_until([&] { return socket::channel_registered(*sessions, Channel::cloud); }, 60s));
  EXPECT_EQ(current_relay_node_id(), "n1");

  ASSERT_TRUE(fx.command("emit", {{"name", "pc:mobile-joined"},
                                  {"args", Json::array({{{"mobile_id", "phone-c"}}})}}));
  ASSERT_TRUE(wait_until([&] { return socket::current_primary_channel(*sessions) == Channel::cloud; }, 60s));
  ASSERT_TRUE(fx.command("emit", {{"name", "inject:request"},
                                  {"args", Json::array({{{"text", "Through the relay\n"},
                                                         {"request_id", "cloud-1"}}})}}));
  auto r = fx.wait_for([](const Json& j) { return is_event(j, "inject:result"); }, 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("args").at(0).at("ok"), true) << r->dump();
  EXPECT_EQ(r->at("args").at(0).at("request_id"), "cloud-1");
  EXPECT_TRUE(wait_until(
      [&] { return xterm.output().find("Through the relay") != std::string::npos; }, 60s))
      << xterm.output();
  socket::set_session(*sessions, Channel::cloud, nullptr);
}

}  // namespace
}  // namespace sorvane::cloud
