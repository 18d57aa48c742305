// The device page's acknowledged requests against the real socket.io server: the late
// acknowledgement past the window, the acknowledgement wrapped in an array, the refusal codes
// reaching the cloud session's hook, the primary slot falling back to the other one, the pairing
// code stored for a caller that gave up, and the session commands on top of them (rename on both
// channels, the phone list, release, settings).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/data_protection_linux.hpp"
#include "socket/channel_dial.hpp"
#include "socket/credentials.hpp"
#include "socket/requests.hpp"
#include "socket/session.hpp"
#include "socket/session_commands.hpp"
#include "support/forensic_capture.hpp"
#include "support/node_peer.hpp"
#include "support/test_env.hpp"
#include "support/wired_session.hpp"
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

using testing::WiredSession;

class RequestsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::LinuxDataProtectionOptions o;
    o.key_dir = tmp.path() / "keys";
    o.use_secret_service = false;
    protector = platform::make_linux_data_protector(o);
    sessions = new_sessions(Channel::lan);
  }
  void TearDown() override {
    set_session(*sessions, Channel::lan, nullptr);
    set_session(*sessions, Channel::cloud, nullptr);
    // The process's one saver may still be sealing a record with this test's protector.
    EXPECT_TRUE(wait_credentials_saves(30s));
  }

  // Connects a session on `channel` and puts it in its slot; the cloud one reports refusals.
  std::shared_ptr<SessionState> wire(Channel channel) {
    net::SocketIoOptions o;
    o.url = "http://127.0.0.1:" + std::to_string(server.port());
    auto client = net::SocketIoClient::create(o);
    EXPECT_TRUE(client->connect().is_ok());
    RefusalHook hook;
    if (channel == Channel::cloud) {
      hook = [this](const std::string& code, RefusalAuthority authority) {
        std::lock_guard lock(mu);
        verdicts.emplace_back(code, authority);
      };
    }
    auto credentials = std::make_shared<CredentialsCell>(
        CredentialsRecord{Credentials{"Old Name", "pc-1", "tok", std::nullopt, std::nullopt},
                          credentials_path(channel)});
    auto state = std::make_shared<SessionState>(hook, sessions->admission(), credentials,
                                                std::make_shared<Cell<PairingCode>>(),
                                                channel_generations(), channel, system_clock(),
                                                protector.get());
    state->client = client;
    set_session(*sessions, channel, std::make_unique<WiredSession>(channel, client, state));
    EXPECT_TRUE(server.wait_ev("connection", 60s));
    return state;
  }
  void answer(const std::string& name, Json replies) {
    ASSERT_TRUE(server.command("answer", {{"name", name}, {"replies", std::move(replies)}}));
  }
  std::vector<std::pair<std::string, RefusalAuthority>> verdicts_seen() {
    std::lock_guard lock(mu);
    return verdicts;
  }

  TempDir tmp;
  ScopedEnv data_home{"XDG_DATA_HOME", tmp.path().string()};
  ForensicCapture log;
  NodePeer server{"sio-server.js", {}};
  std::unique_ptr<platform::DataProtector> protector;
  std::shared_ptr<Sessions> sessions;
  std::mutex mu;
  std::vector<std::pair<std::string, RefusalAuthority>> verdicts;
};

TEST_F(RequestsPeer, LateAcknowledgementGivesTheNoAckOutcomeAndIsNotRead) {
  auto state = wire(Channel::lan);
  ASSERT_TRUE(server.command("ack_mode", {{"mode", "late"}, {"delay_ms", 5200}}));
  auto start = std::chrono::steady_clock::now();
  auto code = session_refresh_code(*sessions, Channel::lan);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(code);
  // The client drops the pending acknowledgement at the 5 s window; the wait ends by then or at
  // 5.5 s at the latest (a loaded machine may add a little scheduling delay).
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7000ms);
  EXPECT_TRUE(log.contains("[pair] refresh-code: no ack within the timeout — no code minted"));
  // The echo arriving at 5.2 s would have carried nothing storable anyway; nothing was stored.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(state->pairing->lock()->short_code);
}

TEST_F(RequestsPeer, ArrayWrappedAcknowledgementReadsLikeTheObject) {
  wire(Channel::lan);
  answer("settings:list", Json::array({Json::array({{{"items", Json::array({{{"key", "a"}}})}}}),
                                       {{"items", Json::array({{{"key", "a"}}})}},
                                       Json::array(),
                                       {{"items", {{"key", "a"}}}}}));
  EXPECT_EQ(session_settings_list(*sessions, Channel::lan), Json::array({{{"key", "a"}}}));
  EXPECT_EQ(session_settings_list(*sessions, Channel::lan), Json::array({{{"key", "a"}}}));
  EXPECT_FALSE(session_settings_list(*sessions, Channel::lan));  // [] holds no object
  EXPECT_FALSE(session_settings_list(*sessions, Channel::lan));  // items not an array
  // A release acknowledged with an empty array reads as unreadable.
  answer("pc:release-mobile", Json::array({Json::array()}));
  EXPECT_FALSE(session_release_mobile(*sessions, Channel::lan, "m-1", false));
  EXPECT_TRUE(log.contains("[socket] pc:release-mobile revoke=false FAILED — ack=unreadable"));
}

TEST_F(RequestsPeer, AccountVerdictsReachTheCloudHookAndNearMissesOnlyLog) {
  wire(Channel::cloud);
  answer("pc:list-mobiles", Json::array({{{"error", "AUTH_TOKEN_EXPIRED"}},
                                         {{"error", "auth_token_expired"}},
                                         {{"error", "ACCOUNT_RESTRICTED "}},
                                         {{"error", "ACCOUNT_RESTRICTED"}, {"mobiles", Json::array()}}}));
  for (int i = 0; i < 3; ++i) {
    auto got = session_list_mobiles(*sessions, Channel::cloud);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);  // refused: no list
  }
  auto last = session_list_mobiles(*sessions, Channel::cloud);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, Json::array());  // a list together with an error: the error is still classified
  auto seen = verdicts_seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "AUTH_TOKEN_EXPIRED");
  EXPECT_EQ(seen[1].first, "ACCOUNT_RESTRICTED");
  EXPECT_EQ(seen[0].second, RefusalAuthority::DevicePageVerb);
  EXPECT_TRUE(log.contains("[socket] pc:list-mobiles refused: AUTH_TOKEN_EXPIRED (authority=DevicePageVerb)"));
  EXPECT_TRUE(log.contains(
      "[socket] pc:list-mobiles refused: auth_token_expired (not an account verdict — reported, not acted on)"));
  EXPECT_TRUE(log.contains(
      "[socket] pc:list-mobiles refused: ACCOUNT_RESTRICTED  (not an account verdict — reported, not acted on)"));
}

TEST_F(RequestsPeer, NoChannelUsesTheOtherSlotWhenThePrimaryIsEmptyAndNoSessionSendsNothing) {
  EXPECT_FALSE(session_release_mobile(*sessions, std::nullopt, "m-1", false));
  EXPECT_FALSE(session_settings_update(*sessions, std::nullopt, "x", credentials_path(Channel::lan)));
  EXPECT_FALSE(session_list_mobiles(*sessions, std::nullopt));
  wire(Channel::cloud);  // lan is primary and empty
  answer("pc:release-mobile", Json::array({{{"ok", true}}}));
  EXPECT_TRUE(session_release_mobile(*sessions, std::nullopt, "m-1", false));
  auto ev = server.wait_for([](const Json& r) { return is_event(r, "pc:release-mobile"); }, 60s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("args").at(0), (Json{{"mobile_id", "m-1"}}));
  EXPECT_EQ(server.count([](const Json& r) { return is_event(r, "pc:list-mobiles"); }), 0u);
  // refresh_pairing_code has no such fallback: the primary lan slot is empty.
  EXPECT_EQ(refresh_pairing_code(*sessions, std::nullopt), Json(nullptr));
  EXPECT_EQ(server.count([](const Json& r) { return is_event(r, "pc:refresh-code"); }), 0u);
}

TEST_F(RequestsPeer, MintedCodeIsStoredForThePairingViewAndItsErrorClassified) {
  auto state = wire(Channel::lan);
  // Minted with an error beside it: the code wins, the error is still classified.
  answer("pc:refresh-code",
         Json::array({{{"short_code", "482913"}, {"expires_in_ms", 60000}, {"error", "SLOW_DOWN"}}}));
  EXPECT_EQ(refresh_pairing_code(*sessions, std::string("lan")), Json("482913"));
  EXPECT_TRUE(log.contains("[pair] refresh-code: minted"));
  EXPECT_TRUE(log.contains("[socket] pc:refresh-code refused: SLOW_DOWN (not an account verdict"));
  auto view = pairing_code_snapshot(*sessions, Channel::lan, {});
  EXPECT_EQ(view.short_code, "482913");
  ASSERT_TRUE(view.expires_in_ms);
  EXPECT_GT(*view.expires_in_ms, 50000);

}

TEST_F(RequestsPeer, CodeMintedAfterTheCallerGaveUpIsStillShown) {
  auto state = wire(Channel::lan);
  auto client = state->client.lock();
  ASSERT_TRUE(client);
  // A handler that keeps the client's dispatch thread busy: the acknowledgement arrives within
  // its window, but its callback runs only after the caller stopped waiting.
  auto busy = std::make_shared<std::atomic<bool>>(false);
  client->on("hold", [busy](const net::SocketIoPayload&, net::SocketIoClient&) {
    busy->store(true);
    std::this_thread::sleep_for(1500ms);
  });
  ASSERT_TRUE(server.command("emit", {{"name", "hold"}, {"args", Json::array()}}));
  ASSERT_TRUE(wait_until([&] { return busy->load(); }, 60s));
  answer("pc:refresh-code", Json::array({{{"short_code", "305117"}, {"expires_in_ms", 60000}}}));
  EXPECT_EQ(refresh_pairing_code(*sessions, std::string("lan"), 300ms), Json(nullptr));
  EXPECT_TRUE(log.contains("[pair] refresh-code: no ack within the timeout — no code minted"));
  ASSERT_TRUE(wait_until([&] { return state->pairing->lock()->short_code.has_value(); }, 60s));
  PairingSources sources;
  sources.lan_endpoint = "https://192.168.1.20:41879";
  auto view = pairing_view(*sessions, std::nullopt, sources);
  EXPECT_EQ(view.at("short_code"), "305117");
  EXPECT_EQ(view.at("channel"), "lan");
  ASSERT_TRUE(view.at("expires_in_ms").is_number());
  EXPECT_GT(view.at("expires_in_ms").get<std::int64_t>(), 50000);
}

TEST_F(RequestsPeer, RenameChecksTheNameAndReachesBothChannels) {
  std::string cjk80;
  for (int i = 0; i < 80; ++i) cjk80 += "名";
  EXPECT_FALSE(pc_rename(*sessions, "  \u3000 ", *protector));
  EXPECT_FALSE(pc_rename(*sessions, cjk80 + "名", *protector));
  EXPECT_FALSE(load_credentials(credentials_path(Channel::lan), *protector));  // nothing written
  EXPECT_FALSE(log.contains("pc_rename"));

  // No sessions: both files get the trimmed name.
  EXPECT_TRUE(pc_rename(*sessions, " " + cjk80 + "\t", *protector));
  for (Channel c : {Channel::lan, Channel::cloud}) {
    auto saved = load_credentials(credentials_path(c), *protector);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->device_name, cjk80);
  }
  EXPECT_TRUE(log.contains("[rename] pc_rename → 2/2 channel slot(s) accepted"));

  // A lan session that accepts: the name goes out, lands in its record and its file; the cloud
  // file keeps its token and identifiers and gets the name.
  auto cloud_before = load_credentials(credentials_path(Channel::cloud), *protector);
  auto state = wire(Channel::lan);
  answer("settings:update", Json::array({{{"ok", true}}}));
  EXPECT_TRUE(pc_rename(*sessions, "Desk B", *protector));
  auto ev = server.wait_for([](const Json& r) { return is_event(r, "settings:update"); }, 60s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("args").at(0), (Json{{"key", "device.pc_name"}, {"value", {{"pc_name", "Desk B"}}}}));
  EXPECT_EQ(state->credentials->lock()->credentials.device_name, "Desk B");
  auto lan = load_credentials(credentials_path(Channel::lan), *protector);
  ASSERT_TRUE(lan);
  EXPECT_EQ(*lan, (Credentials{"Desk B", "pc-1", "tok", std::nullopt, std::nullopt}));
  auto cloud = load_credentials(credentials_path(Channel::cloud), *protector);
  ASSERT_TRUE(cloud && cloud_before);
  EXPECT_EQ(cloud->device_name, "Desk B");
  EXPECT_EQ(cloud->client_instance_id, cloud_before->client_instance_id);

  // A refusing lan session: not accepted, the cloud file still gets the name.
  answer("settings:update", Json::array({{{"ok", false}, {"error", "NAME_TAKEN"}}}));
  EXPECT_FALSE(pc_rename(*sessions, "Desk C", *protector));
  EXPECT_EQ(state->credentials->lock()->credentials.device_name, "Desk B");
  EXPECT_EQ(load_credentials(credentials_path(Channel::cloud), *protector)->device_name, "Desk C");
  EXPECT_TRUE(log.contains("[rename] pc_rename → 1/2 channel slot(s) accepted"));
}

// The device page's requests when the server refuses, when the socket takes nothing, and when
// the server accepts a rename that the credentials file cannot take.
TEST_F(RequestsPeer, RefusedUnsentAndUnsavedRequests) {
  auto state = wire(Channel::lan);
  answer("pc:refresh-code", Json::array({{{"error", "RATE_LIMITED"}}}));
  EXPECT_EQ(refresh_pairing_code(*sessions, std::string("lan")), Json(nullptr));
  EXPECT_TRUE(log.contains("[pair] refresh-code: REFUSED by the server — RATE_LIMITED"));
  EXPECT_FALSE(state->pairing->lock()->short_code);

  // Accepted by the server, but the file is a folder now: the answer is the server's, the record
  // holds the name, and the next save writes it out.
  std::filesystem::path lan_file = credentials_path(Channel::lan);
  std::filesystem::create_directories(lan_file);
  answer("settings:update", Json::array({{{"ok", true}}, {{"ok", true}}}));
  EXPECT_TRUE(pc_rename(*sessions, "Desk D", *protector));
  EXPECT_EQ(state->credentials->lock()->credentials.device_name, "Desk D");
  EXPECT_TRUE(std::filesystem::is_directory(lan_file));
  EXPECT_FALSE(load_credentials(lan_file, *protector));
  EXPECT_TRUE(log.contains("[rename] pc_rename → 2/2 channel slot(s) accepted"));
  std::filesystem::remove_all(lan_file);
  EXPECT_TRUE(pc_rename(*sessions, "Desk E", *protector));
  auto saved = load_credentials(lan_file, *protector);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->device_name, "Desk E");
  EXPECT_EQ(saved->token, "tok");

  // A socket that takes no frame: nothing is sent and the release is not done.
  auto client = state->client.lock();
  ASSERT_TRUE(client);
  client->disconnect();
  ASSERT_TRUE(wait_until([&] { return !client->connected(); }, 10s));
  EXPECT_FALSE(release_mobile(*sessions, "p1", false, std::string("lan")));
  EXPECT_TRUE(log.contains("[socket] pc:release-mobile revoke=false NOT SENT (emit failed)"));
  EXPECT_EQ(server.count([](const Json& r) { return is_event(r, "pc:release-mobile"); }), 0u);
}

TEST_F(RequestsPeer, PhoneListReleaseAndSettings) {
  // No sessions: lan passed over, cloud only with an unusable key.
  EXPECT_EQ(list_paired_mobiles(*sessions, false), (Json{{"rows", Json::array()}, {"unreachable", Json::array()}}));
  EXPECT_EQ(list_paired_mobiles(*sessions, true),
            (Json{{"rows", Json::array()}, {"unreachable", Json::array({"cloud"})}}));
  EXPECT_FALSE(settings_update(*sessions, "k", 1, std::nullopt));

  wire(Channel::lan);
  wire(Channel::cloud);
  answer("pc:list-mobiles", Json::array({{{"mobiles", Json::array({{{"pairing_id", "p1"}, {"online", true}}})}}}));
  auto list = list_paired_mobiles(*sessions, false);
  ASSERT_EQ(list.at("rows").size(), 2u) << list.dump();
  EXPECT_EQ(list.at("rows")[0].at("channel"), "lan");
  EXPECT_EQ(list.at("rows")[1].at("channel"), "cloud");
  EXPECT_EQ(list.at("rows")[0].at("pairing_id"), "p1");
  EXPECT_EQ(list.at("unreachable"), Json::array());

  // An unpair confirmed only with a positive revoked count or absent true.
  answer("pc:release-mobile", Json::array({{{"ok", true}, {"revoked", 0}, {"absent", false}}}));
  EXPECT_FALSE(release_mobile(*sessions, "p1", true, std::string("LAN")));
  EXPECT_TRUE(log.contains(
      "[socket] pc:release-mobile revoke=true FAILED — ok=Some(Bool(true)) revoked=Some(Number(0)) "
      "absent=Some(Bool(false)) released=None"));
  answer("pc:release-mobile", Json::array({{{"ok", true}, {"revoked", 2}}}));
  EXPECT_TRUE(release_mobile(*sessions, "p1", true, std::string("cloud")));
  auto ev = server.wait_for([](const Json& r) {
    return is_event(r, "pc:release-mobile") && r.at("args").at(0).value("revoke", false);
  }, 10s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("args").at(0), (Json{{"mobile_id", "p1"}, {"revoke", true}}));

  // Settings: read from lan; a change answers at once and its later verdict is classified.
  answer("settings:list", Json::array({{{"items", Json::array({1, 2})}}}));
  EXPECT_EQ(settings_list(*sessions), Json::array({1, 2}));
  answer("settings:update", Json::array({{{"error", "AUTH_TOKEN_EXPIRED"}}}));
  EXPECT_TRUE(settings_update(*sessions, "audio.gain", 3, std::string("2026-01-01T00:00:00Z")));
  auto upd = server.wait_for([](const Json& r) { return is_event(r, "settings:update"); }, 60s);
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->at("args").at(0),
            (Json{{"key", "audio.gain"}, {"value", 3}, {"updated_at", "2026-01-01T00:00:00Z"}}));
  EXPECT_TRUE(wait_until(
      [&] { return log.contains("[socket] settings:update refused: AUTH_TOKEN_EXPIRED (authority=DevicePageVerb)"); },
      10s));
  EXPECT_TRUE(verdicts_seen().empty());  // the lan session has no account-verdict hook
}

}  // namespace
}  // namespace sorvane::socket
