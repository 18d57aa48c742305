// The device page's session commands called the way a page calls them: through the program's
// router, against sessions connected to the real socket.io server. Each command makes one round
// trip, and what it sent is checked at the server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "bridge/router.hpp"
#include "cloud/cloud_store.hpp"
#include "lib.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "sidecar/state.hpp"
#include "socket/channel_dial.hpp"
#include "socket/credentials.hpp"
#include "support/node_peer.hpp"
#include "support/sim_shell.hpp"
#include "support/test_env.hpp"
#include "support/wired_session.hpp"

namespace sorvane::bridge {
namespace {

using namespace std::chrono_literals;
using testing::is_event;
using util::Json;

// Builds a simulated shell app with a session registry, a sidecar on port 41879 and cloud state
// under a temporary directory, then routes commands the way the page does. Each test wires its
// sessions to the Node socket.io peer.
class SessionCommandsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Context context;
    context.identifier = "app.sorvane.test";
    context.windows = {platform::WindowConfig{"main", "index.html", "Sorvane"}};
    // A failed build ends SetUp here, before app is read.
    ASSERT_TRUE(std::move(sim.builder()).build(context).is_ok());
    app = sim.app();
    platform::LinuxDataProtectionOptions o;
    o.key_dir = tmp.path() / "keys";
    o.use_secret_service = false;
    protector = platform::make_linux_data_protector(o);
    sessions = socket::new_sessions(socket::Channel::lan);
    app->manage(sessions);
    sidecar = std::make_shared<sidecar::SidecarState>(41879);
    app->manage(sidecar);
    app->manage(cloud::new_cloud_state(tmp / "cloud.bin", protector.get()));
    router = program_router();
  }
  void TearDown() override {
    // Clearing both slots drops the wired sessions before the wait below and before the members
    // are destroyed.
    socket::set_session(*sessions, socket::Channel::lan, nullptr);
    socket::set_session(*sessions, socket::Channel::cloud, nullptr);
    // The process's one saver may still be sealing a record with this test's protector.
    EXPECT_TRUE(socket::wait_credentials_saves(std::chrono::seconds(30)));
  }

  // Connects a fresh client to the peer and gives it credentials that name the device Old Name in
  // room-7. It then installs the session in the channel's slot and returns the state so tests can
  // read its credentials.
  std::shared_ptr<socket::SessionState> wire(socket::Channel channel) {
    net::SocketIoOptions o;
    o.url = "http://127.0.0.1:" + std::to_string(server.port());
    auto client = net::SocketIoClient::create(o);
    EXPECT_TRUE(client->connect().is_ok());
    auto credentials = std::make_shared<socket::CredentialsCell>(socket::CredentialsRecord{
        socket::Credentials{"Old Name", "pc-1", "tok", std::nullopt, "room-7"}, socket::credentials_path(channel)});
    auto state = std::make_shared<socket::SessionState>(
        socket::RefusalHook{}, sessions->admission(), credentials, std::make_shared<socket::Cell<socket::PairingCode>>(),
        socket::channel_generations(), channel, socket::system_clock(), protector.get());
    state->client = client;
    socket::set_session(*sessions, channel, std::make_unique<testing::WiredSession>(channel, client, state));
    // Returns only after the peer has seen this client connect, so later commands meet a connected
    // session.
    EXPECT_TRUE(server.wait_ev("connection", 60s));
    return state;
  }
  // Scripts the peer's replies to events of that name. They must be set before the command that
  // emits the event.
  void answer(const std::string& name, Json replies) {
    ASSERT_TRUE(server.command("answer", {{"name", name}, {"replies", std::move(replies)}}));
  }
  platform::ReplyOutcome call(const std::string& name, Json args) {
    auto promise = std::make_shared<std::promise<platform::ReplyOutcome>>();
    auto future = promise->get_future();
    // The reply callback keeps the promise alive through its own shared copy, whichever thread
    // runs it.
    platform::Invocation inv{name, std::move(args), "main", platform::Reply([promise](platform::ReplyOutcome o) {
                               promise->set_value(std::move(o));
                             })};
    EXPECT_TRUE(router->invoke(app, inv)) << name;
    EXPECT_EQ(future.wait_for(15s), std::future_status::ready) << name;
    auto out = future.get();
    // Every command in these tests is expected to succeed, and a failure names the command and its
    // error.
    EXPECT_TRUE(out.ok) << name << ": " << out.error;
    return out;
  }
  std::optional<Json> sent(const std::string& event) {
    return server.wait_for([&](const Json& r) { return is_event(r, event); }, 60s);
  }

  // Members are built in this order, so the temporary directory exists before XDG_DATA_HOME points
  // into it and before the shell and peer are made.
  testing::TempDir tmp;
  testing::ScopedEnv data_home{"XDG_DATA_HOME", tmp.path().string()};
  testing::SimShell sim;
  platform::AppHandle app;
  testing::NodePeer server{"sio-server.js", {}};
  std::unique_ptr<platform::DataProtector> protector;
  std::shared_ptr<socket::Sessions> sessions;
  std::shared_ptr<sidecar::SidecarState> sidecar;
  std::shared_ptr<Router> router;
};

TEST_F(SessionCommandsPeer, EachCommandMakesOneRoundTripThroughTheRouter) {
  auto lan = wire(socket::Channel::lan);
  auto cloud = wire(socket::Channel::cloud);
  // Gives the pairing view an endpoint and a candidate list to report.
  sidecar->lan_endpoint_slot()->set(std::string("https://192.168.1.20:41879"));
  sidecar->lan_candidates_slot()->set({"192.168.1.20"});

  answer("pc:refresh-code", Json::array({{{"short_code", "482913"}, {"expires_in_ms", 60000}}}));
  // The command's value is the short code from the scripted reply.
  EXPECT_EQ(call("refresh_pairing_code", {{"channel", "lan"}}).value, "482913");
  ASSERT_TRUE(sent("pc:refresh-code"));

  auto view = call("pairing_code", {{"channel", "lan"}});
  EXPECT_EQ(view.value.at("short_code"), "482913");
  EXPECT_EQ(view.value.at("endpoint"), "https://192.168.1.20:41879");
  EXPECT_EQ(view.value.at("pc_name"), "Old Name");
  EXPECT_EQ(view.value.at("lan_candidates"), Json::array({"192.168.1.20"}));
  // Index 1 is just after the opening brace, so short_code must be the first key.
  EXPECT_EQ(view.json.find(R"("short_code")"), 1u) << view.json;  // the first key, as the page reads it

  auto snapshot = call("connection_snapshot", Json::object());
  // There is one row per wired channel, and both carry room-7 from wire's credentials.
  ASSERT_EQ(snapshot.value.size(), 2u) << snapshot.json;
  EXPECT_EQ(snapshot.value[0].at("room_uuid"), "room-7");
  EXPECT_EQ(snapshot.value[0].at("connected"), true);

  answer("settings:update", Json::array({{{"ok", true}}}));
  // The name is trimmed to Desk B before it is sent and stored in both channels' credentials.
  EXPECT_EQ(call("pc_rename", {{"name", " Desk B "}}).value, true);
  auto renamed = sent("settings:update");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->at("args").at(0), (Json{{"key", "device.pc_name"}, {"value", {{"pc_name", "Desk B"}}}}));
  EXPECT_EQ(lan->credentials->lock()->credentials.device_name, "Desk B");
  EXPECT_EQ(cloud->credentials->lock()->credentials.device_name, "Desk B");

  answer("pc:list-mobiles", Json::array({{{"mobiles", Json::array({{{"pairing_id", "p1"}, {"mobile_name", "Pixel"}}})}}}));
  auto list = call("list_paired_mobiles", Json::object());
  // Both channels reach the same peer, so two rows are expected, lan's first, and no channel is
  // listed as unreachable.
  ASSERT_EQ(list.value.at("rows").size(), 2u) << list.json;
  EXPECT_EQ(list.value.at("rows")[0].at("channel"), "lan");
  EXPECT_EQ(list.value.at("rows")[0].at("mobile_name"), "Pixel");
  EXPECT_EQ(list.value.at("unreachable"), Json::array());

  answer("pc:release-mobile", Json::array({{{"ok", true}, {"revoked", 1}}}));
  EXPECT_EQ(call("release_mobile", {{"id", "p1"}, {"revoke", true}, {"channel", "cloud"}}).value, true);
  auto released = sent("pc:release-mobile");
  ASSERT_TRUE(released);
  // The page's id argument is sent as mobile_id. channel picks the session and is not sent.
  EXPECT_EQ(released->at("args").at(0), (Json{{"mobile_id", "p1"}, {"revoke", true}}));

  answer("settings:list", Json::array({{{"items", Json::array({{{"key", "audio.gain"}, {"value", 2}}})}}}));
  EXPECT_EQ(call("settings_list", Json::object()).value, Json::array({{{"key", "audio.gain"}, {"value", 2}}}));

  // No reply is scripted for this update, yet the command is expected to report true.
  EXPECT_EQ(call("settings_update", {{"key", "audio.gain"}, {"value", 3}}).value, true);
  // Filtering on the key skips the earlier device.pc_name update that the peer has already logged.
  auto changed = server.wait_for(
      [](const Json& r) { return is_event(r, "settings:update") && r.at("args").at(0).value("key", "") == "audio.gain"; },
      10s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->at("args").at(0), (Json{{"key", "audio.gain"}, {"value", 3}}));
}

}  // namespace
}  // namespace sorvane::bridge
