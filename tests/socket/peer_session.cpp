// Live sessions against the real socket.io server standing in for the local server: the
// registration body and the saved token, the reconnect with the token after a dropped
// connection, a dead token leading to a fresh registration, a replaced session closed exactly
// once, the offline switch in front of and behind a dial, the Cloud Key's auth object, the
// server's probes and presence events, and the status readers while a token is being saved.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/linux/data_protection_linux.hpp"
#include "socket/channel_dial.hpp"
#include "socket/credentials.hpp"
#include "socket/row_pictures.hpp"
#include "socket/session_commands.hpp"
#include "support/sim_desktop.hpp"
#include "support/forensic_capture.hpp"
#include "support/node_peer.hpp"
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
namespace fs = std::filesystem;

using testing::is_event;

// The test's protector with a gate in front of `protect`: while held, sealing waits (as on a key
// store that is slow to answer) until released, at most 20 s.
class GatedProtector final : public platform::DataProtector {
 public:
  explicit GatedProtector(std::unique_ptr<platform::DataProtector> inner) : inner_(std::move(inner)) {}
  util::Result<std::string, platform::ProtectionError> protect(std::string_view plain) override {
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait_for(lock, 20s, [&] { return !held_; });
      --waiting_;
    }
    return inner_->protect(plain);
  }
  util::Result<std::string, platform::ProtectionError> unprotect(std::string_view blob) override {
    return inner_->unprotect(blob);
  }
  void hold() { std::lock_guard lock(mu_); held_ = true; }
  void release() {
    { std::lock_guard lock(mu_); held_ = false; }
    cv_.notify_all();
  }
  bool sealing_waits() { std::lock_guard lock(mu_); return waiting_ > 0; }

 private:
  std::unique_ptr<platform::DataProtector> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
};

class SessionPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::LinuxDataProtectionOptions o;
    o.key_dir = tmp / "keys";
    o.use_secret_service = false;
    auto gated = std::make_unique<GatedProtector>(platform::make_linux_data_protector(o));
    gate = gated.get();
    protector = std::move(gated);
    sessions = new_sessions(Channel::lan);
    DialWiring w;
    w.sessions = sessions;
    w.offline = [this] { return offline_answers(); };
    w.emit_to_pages = [this](const std::string& event, const util::Json& payload) {
      std::lock_guard lock(mu);
      page_events.emplace_back(event, payload);
    };
    w.env.protector = protector.get();
    w.env.watch_foreground = false;
    dialer = std::make_shared<ChannelDialer>(std::move(w));
  }
  void TearDown() override {
    gate->release();
    set_session(*sessions, Channel::lan, nullptr);
    set_session(*sessions, Channel::cloud, nullptr);
    dialer.reset();
    // The process's one saver may still be sealing a record with this test's protector.
    EXPECT_TRUE(wait_credentials_saves(30s));
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  void dial(Channel channel = Channel::lan, std::optional<std::string> jwt = std::nullopt) {
    dialer->dial_channel(url(), channel, std::move(jwt));
    ASSERT_TRUE(dialer->wait_idle(15s));
  }
  std::optional<Credentials> stored(Channel channel = Channel::lan) {
    return load_credentials(credentials_path(channel), *protector);
  }
  bool acked(Channel channel = Channel::lan) { return channel_registered(*sessions, channel); }
  void answer(const std::string& name, Json replies) {
    ASSERT_TRUE(server.command("answer", {{"name", name}, {"replies", std::move(replies)}}));
  }
  std::optional<Json> next_event(const std::string& name, std::chrono::milliseconds limit = 10s) {
    return server.wait_for([&](const Json& r) { return is_event(r, name); }, limit);
  }
  std::size_t events_named(const std::string& name) {
    return server.count([&](const Json& r) { return is_event(r, name); });
  }

  // The offline switch as the dialer reads it: the answers in turn, then the last one.
  bool offline_answers() {
    std::lock_guard lock(mu);
    if (offline_script.empty()) return false;
    bool v = offline_script.front();
    if (offline_script.size() > 1) offline_script.erase(offline_script.begin());
    return v;
  }

  TempDir tmp;
  ScopedEnv data_home{"XDG_DATA_HOME", tmp.path().string()};
  ScopedEnv pc_name{"SORVANE_PC_NAME", std::string("Test Desk")};
  ForensicCapture log;
  NodePeer server{"sio-server.js", {}};
  std::unique_ptr<platform::DataProtector> protector;
  GatedProtector* gate = nullptr;
  std::shared_ptr<Sessions> sessions;
  std::shared_ptr<ChannelDialer> dialer;
  std::mutex mu;
  std::vector<bool> offline_script;
  std::vector<std::pair<std::string, util::Json>> page_events;
};

const Json kRegisterAck = {{"token", "tok-$n"},
                           {"pc_id", "pc-$n"},
                           {"room_uuid", "room-$n"},
                           {"short_code", "482913"},
                           {"expires_in_ms", 60000},
                           {"pcid", "123456789"},
                           {"connectedMobiles", Json::array()}};

TEST_F(SessionPeer, RegistersWithItsBodyAndSavesTheToken) {
  answer("pc:register", Json::array({kRegisterAck}));
  dial();
  auto conn = server.wait_ev("connection", 60s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->at("auth"), Json::object());  // no Cloud Key: no auth object

  auto reg = next_event("pc:register");
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->at("acked"));
  const Json& body = reg->at("args").at(0);
  EXPECT_EQ(body.at("device_name"), "Test Desk");
  EXPECT_EQ(body.at("client"), "app");
  EXPECT_EQ(body.at("client_version"), "0.3.119");
  EXPECT_EQ(body.at("target_caps"), (Json{{"image", true}}));
  std::string instance = body.at("client_instance_id");
  EXPECT_EQ(instance.rfind("pc-", 0), 0u);

  ASSERT_TRUE(wait_until([&] { return acked(); }, 60s));
  ASSERT_TRUE(wait_credentials_saves(30s));  // the file follows the record
  auto saved = stored();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (Credentials{"Test Desk", instance, "tok-1", "pc-1", "room-1"}));
  auto pairing = pairing_code_snapshot(*sessions, Channel::lan, {});
  EXPECT_EQ(pairing.short_code, "482913");
  EXPECT_EQ(pairing.pcid, "123456789");
  ASSERT_TRUE(pairing.expires_in_ms);
  EXPECT_GT(*pairing.expires_in_ms, 50000);
  EXPECT_TRUE(pairing.registered);

  // A confirmed handshake re-asserts the PC name.
  auto rename = next_event("settings:update");
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->at("args").at(0),
            (Json{{"key", "device.pc_name"}, {"value", {{"pc_name", "Test Desk"}}}}));
  EXPECT_TRUE(log.contains("[socket] pc:register ack — token acquired"));
  EXPECT_TRUE(log.contains(
      "[socket] handshake ack LANDED via pc:register — server confirms THIS connection"));
}

// The token of a registration is saved while the status readers go on: the page's connection
// snapshot, pairing view and machine name answer at once while sealing the file waits.
TEST_F(SessionPeer, StatusReadersNeverWaitForTheTokenBeingSaved) {
  gate->hold();
  answer("pc:register", Json::array({kRegisterAck}));
  dial();
  ASSERT_TRUE(next_event("pc:register"));
  ASSERT_TRUE(wait_until([&] { return gate->sealing_waits(); }, 60s));

  auto started = std::chrono::steady_clock::now();
  util::OrderedJson rows = connection_snapshot(*sessions);
  PairingSnapshot pairing = pairing_code_snapshot(*sessions, Channel::lan, {});
  std::string name = primary_device_name(*sessions, "");
  // The save is held for 20 s; a reader that waited for it would take that long.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0].at("room_uuid"), "room-1") << "the record is changed before the file is sealed";
  EXPECT_EQ(pairing.short_code, "482913");
  EXPECT_EQ(name, "Test Desk");

  gate->release();
  ASSERT_TRUE(wait_until([&] { return acked(); }, 60s));
  ASSERT_TRUE(wait_until([&] { auto s = stored(); return s && s->token == "tok-1"; }, 60s));
  EXPECT_EQ(stored()->room_uuid, "room-1");
}

// Set in the inner run of the test below: the id of a Secret Service that will never answer.
constexpr const char* kSilentKeyring = "SORVANE_TEST_SILENT_KEYRING_PID";

// Runs the current test again inside a private session bus whose Secret Service is a
// gnome-keyring that the inner run stops once it owns its name; true when the inner run passed.
bool run_beside_a_silent_keyring(const TempDir& scratch, std::string& output) {
  fs::create_directories(scratch / "home");
  fs::create_directories(scratch / "run");
  fs::permissions(scratch / "run", fs::perms::owner_all);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self = fs::read_symlink("/proc/self/exe").string();
  auto home = scratch / "home";
  std::string command =
      "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME='" + home.string() +
      "' XDG_RUNTIME_DIR='" + (scratch / "run").string() +
      "' dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --foreground --unlock "
      "--components=secrets >/dev/null 2>&1 & export " + kSilentKeyring + "=$!; exec \"$0\" \"$1\"' '" + self +
      "' '" + filter + "' >'" + (scratch / "inner.log").string() + "' 2>&1";
  int status = std::system(command.c_str());
  output = testing::read_all(scratch / "inner.log");
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A keyring that never answers holds the first save of the token for the whole time limit of
// the key store. The registration is answered meanwhile: the handshake reads as acknowledged at
// once, the client's thread is free, and the register watchdog never sends pc:register again.
TEST_F(SessionPeer, ASilentKeyringNeverHoldsUpTheRegistration) {
  const char* keyring = std::getenv(kSilentKeyring);
  if (keyring == nullptr) {
    if (std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null") != 0) {
      GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    }
    TempDir scratch;
    std::string output;
    EXPECT_TRUE(run_beside_a_silent_keyring(scratch, output)) << "inner run failed:\n" << output;
    return;
  }
  // Stopped once it owns its name: calls to it are queued and never answered.
  ASSERT_TRUE(wait_until(
      [] {
        return std::system("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                           "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets "
                           "2>/dev/null | grep -q true") == 0;
      },
      20s));
  pid_t keyring_pid = static_cast<pid_t>(std::stol(keyring));
  ASSERT_EQ(::kill(keyring_pid, SIGSTOP), 0);

  platform::LinuxDataProtectionOptions o;
  o.key_dir = tmp / "silent-keys";
  o.secret_service_timeout = 8s;  // longer than the register watchdog's first re-send (6 s)
  auto silent = platform::make_linux_data_protector(o);
  set_session(*sessions, Channel::lan, nullptr);
  DialWiring w;
  w.sessions = sessions;
  w.env.protector = silent.get();
  w.env.watch_foreground = false;
  auto silent_dialer = std::make_shared<ChannelDialer>(std::move(w));

  answer("pc:register", Json::array({kRegisterAck}));
  silent_dialer->dial_channel(url(), Channel::lan, std::nullopt);
  ASSERT_TRUE(silent_dialer->wait_idle(15s));
  ASSERT_TRUE(next_event("pc:register"));
  auto registered_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return acked(); }, 10s));
  EXPECT_FALSE(fs::exists(credentials_path(Channel::lan))) << "the handshake waited for the key store";
  // The save ends when the key store's limit has passed (the key then goes to a key file).
  ASSERT_TRUE(wait_until(
      [&] {
        auto saved = load_credentials(credentials_path(Channel::lan), *silent);
        return saved && saved->token == "tok-1";
      },
      40s));
  EXPECT_GE(std::chrono::steady_clock::now() - registered_at, 6500ms) << "the key store answered; the test proves nothing";
  EXPECT_EQ(events_named("pc:register"), 1u);
  EXPECT_FALSE(log.contains("register watchdog"));
  set_session(*sessions, Channel::lan, nullptr);
  ASSERT_TRUE(wait_credentials_saves(20s));
  ::kill(keyring_pid, SIGKILL);
}

TEST_F(SessionPeer, ReconnectsWithItsTokenAndRegistersAfreshAfterADeadToken) {
  answer("pc:register", Json::array({kRegisterAck}));
  answer("pc:reconnect",
         Json::array({{{"room_uuid", "room-moved"}, {"connectedMobiles", Json::array()}},
                      {{"error", "TOKEN_UNKNOWN"}}}));
  dial();
  ASSERT_TRUE(wait_until([&] { return acked(); }, 60s));
  ASSERT_TRUE(wait_credentials_saves(30s));
  std::string instance = stored()->client_instance_id;

  // The server drops the connection: the client comes back and reconnects with the token.
  ASSERT_TRUE(server.command("drop"));
  auto reconnect = next_event("pc:reconnect", 15s);
  ASSERT_TRUE(reconnect);
  const Json& body = reconnect->at("args").at(0);
  EXPECT_EQ(body.at("token"), "tok-1");
  EXPECT_EQ(body.at("client_instance_id"), instance);
  EXPECT_FALSE(body.contains("device_name"));
  ASSERT_TRUE(wait_until([&] { auto s = stored(); return acked() && s && s->room_uuid == "room-moved"; }, 60s));
  EXPECT_EQ(stored()->token, "tok-1");  // an accepted reconnect keeps the token it used
  EXPECT_EQ(stored()->pc_id, "pc-1");
  EXPECT_EQ(events_named("pc:register"), 1u);

  // Next time the server no longer knows the token: it is forgotten and a registration follows.
  ASSERT_TRUE(server.command("drop"));
  ASSERT_TRUE(next_event("pc:reconnect", 15s));
  auto fresh = next_event("pc:register", 10s);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->at("args").at(0).at("client_instance_id"), instance);
  ASSERT_TRUE(wait_until([&] { auto s = stored(); return acked() && s && s->token == "tok-2"; }, 60s));
  EXPECT_EQ(stored()->room_uuid, "room-2");
  EXPECT_TRUE(log.contains("[socket] pc:reconnect rejected — clearing token, re-registering"));
  EXPECT_TRUE(log.contains(
      "[socket] pc:reconnect dead token — scheduling pc:register after ack callback returns"));
}

TEST_F(SessionPeer, TokenKeepingRefusalsLeaveTheConnectionUnconfirmed) {
  answer("pc:register", Json::array({kRegisterAck}));
  answer("pc:reconnect", Json::array({{{"error", "AUTH_TOKEN_EXPIRED"}}}));
  dial();
  ASSERT_TRUE(wait_until([&] { return acked(); }, 60s));
  ASSERT_TRUE(wait_credentials_saves(30s));
  ASSERT_TRUE(server.command("drop"));
  ASSERT_TRUE(next_event("pc:reconnect", 15s));
  ASSERT_TRUE(wait_until(
      [&] {
        return log.contains(
            "pc:reconnect refused: AUTH_TOKEN_EXPIRED (authority=IdentityHandshake)");
      },
      10s));
  EXPECT_FALSE(acked());
  EXPECT_EQ(stored()->token, "tok-1");
  EXPECT_EQ(events_named("pc:register"), 1u);
}

TEST_F(SessionPeer, ReplacingASessionClosesTheOldOneOnce) {
  answer("pc:register", Json::array({kRegisterAck}));
  dial();
  ASSERT_TRUE(wait_until([&] { return acked(); }, 60s));
  dial();
  ASSERT_TRUE(wait_until([&] { return acked(); }, 60s));
  ASSERT_TRUE(server.wait_ev("disconnect", 60s));
  // Give a wrongly living old client the time to come back.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(server.count_ev("connection"), 2u);
  EXPECT_EQ(server.count_ev("disconnect"), 1u);
  EXPECT_EQ(log.matching("[socket] session CLOSING").size(), 1u);
  EXPECT_EQ(log.matching("[pump] pump thread EXITED (channel=lan) — panicking=false").size(), 1u);
  EXPECT_EQ(log.matching("[sidecar] socket connected → " + url() + " (channel=lan)").size(), 2u);
  EXPECT_TRUE(has_session(*sessions, Channel::lan));
}

TEST_F(SessionPeer, TheOfflineSwitchStopsADialBeforeAndAfterItConnects) {
  offline_script = {true};
  dialer->dial_channel(url(), Channel::lan, std::nullopt);
  ASSERT_TRUE(dialer->wait_idle(15s));
  EXPECT_TRUE(log.contains("[offline] dial refused while manually offline (channel=lan)"));
  EXPECT_EQ(server.count_ev("connection"), 0u);

  // Online when asked, offline by the time the connection stands: nothing is stored.
  offline_script = {false, true};
  dial();
  EXPECT_FALSE(has_session(*sessions, Channel::lan));
  EXPECT_TRUE(
      log.contains("connected session DROPPED — the offline switch went on while it was connecting "
                   "(channel=lan)"));
  ASSERT_TRUE(server.wait_ev("disconnect", 60s));
}

TEST_F(SessionPeer, ACloudKeyGoesInTheAuthObjectToALoopbackServer) {
  answer("pc:register", Json::array({kRegisterAck}));
  dial(Channel::cloud, "eyJkey-1234");
  auto conn = server.wait_ev("connection", 60s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->at("auth"), (Json{{"jwt", "eyJkey-1234"}}));
  EXPECT_TRUE(log.contains("jwt=set(head=eyJkey)"));
  ASSERT_TRUE(wait_until([&] { return acked(Channel::cloud); }, 60s));
  ASSERT_TRUE(wait_credentials_saves(30s));
  ASSERT_TRUE(stored(Channel::cloud));
  EXPECT_EQ(stored(Channel::cloud)->token, "tok-1");
  EXPECT_FALSE(stored(Channel::lan));
}

TEST_F(SessionPeer, ProbesAndPresenceAreAnswered) {
  answer("pc:register", Json::array({kRegisterAck}));
  dial();
  ASSERT_TRUE(wait_until([&] { return acked(); }, 60s));
  auto emit = [&](const std::string& name, Json args) {
    ASSERT_TRUE(server.command("emit", {{"name", name}, {"args", std::move(args)}}));
  };
  emit("sys:ping", Json::array({{{"nonce", 7}}}));
  emit("sys:ping", Json::array({{{"nonce", "n-1"}}}));
  auto pong = next_event("sys:pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->at("args").at(0), (Json{{"nonce", "n-1"}, {"ok", true}}));

  emit("pc:mobile-joined", Json::array({{{"mobile_id", "phone-a"}}}));
  emit("pc:mobile-joined", Json::array({{{"mobile_id", ""}}}));
  ASSERT_TRUE(wait_until(
      [&] { return pairing_code_snapshot(*sessions, Channel::lan, {}).mobiles == 1; }, 5s));
  EXPECT_TRUE(wait_until(
      [&] { return log.contains("[presence] pc:mobile-joined without mobile_id — ignored"); }, 5s));
  EXPECT_TRUE(log.contains("[admission] phone-a owns the capsule → primary=lan"));
  emit("pc:mobile-left", Json::array({{{"mobile_id", "phone-a"}}}));
  ASSERT_TRUE(wait_until(
      [&] { return pairing_code_snapshot(*sessions, Channel::lan, {}).mobiles == 0; }, 5s));

  // Unknown events and garbage frames change nothing; the connection stays.
  emit("no:such-event", Json::array({1, 2}));
  ASSERT_TRUE(server.command("raw", {{"frame", "42[\"inject:request\""}}));
  ASSERT_TRUE(server.command("raw", {{"frame", "\x01\x02garbage"}}));
  emit("sys:ping", Json::array({{{"nonce", "n-2"}}}));
  auto pong2 = next_event("sys:pong");
  ASSERT_TRUE(pong2);
  EXPECT_EQ(pong2->at("args").at(0).at("nonce"), "n-2");
  EXPECT_EQ(server.count_ev("disconnect"), 0u);
  EXPECT_EQ(events_named("inject:result"), 0u);
}

// While a phone holds the capsule, a second phone that joins (on the holder's channel or the
// other one) and the holder itself joining on the other channel are refused: the refusal is
// logged, that phone is asked to release itself as busy on the session it joined through, and it
// still counts as present there. The cloud channel talks to a server of its own, so each release
// is seen where it went.
TEST_F(SessionPeer, APhoneThatJoinsWhileTheCapsuleIsHeldIsAskedToReleaseItselfAsBusy) {
  NodePeer relay{"sio-server.js", {}};
  ASSERT_TRUE(relay.command("answer", {{"name", "pc:register"}, {"replies", Json::array({kRegisterAck})}}));
  answer("pc:register", Json::array({kRegisterAck}));
  dial();
  dialer->dial_channel("http://127.0.0.1:" + std::to_string(relay.port()), Channel::cloud, std::string("a.b.c"));
  ASSERT_TRUE(dialer->wait_idle(15s));
  ASSERT_TRUE(wait_until([&] { return acked(Channel::lan) && acked(Channel::cloud); }, 60s));
  auto joins = [](NodePeer& peer, const std::string& id) {
    ASSERT_TRUE(peer.command("emit", {{"name", "pc:mobile-joined"}, {"args", Json::array({{{"mobile_id", id}}})}}));
  };
  auto releases_of = [](const NodePeer& peer, const std::string& id) {
    return peer.count([&](const Json& r) {
      return is_event(r, "pc:release-mobile") && r.at("args").size() == 1 &&
             r.at("args").at(0).value("mobile_id", "") == id;
    });
  };

  joins(server, "phone-a");
  ASSERT_TRUE(wait_until([&] { return log.contains("[admission] phone-a owns the capsule → primary=lan"); }, 10s));

  struct Join {
    NodePeer& peer;
    std::string id;
    const char* refusal;
  };
  const std::vector<Join> refused = {
      {server, "phone-b", "[admission] REFUSING phone-b on lan — capsule held by phone-a on lan"},
      {relay, "phone-c", "[admission] REFUSING phone-c on cloud — capsule held by phone-a on lan"},
      {relay, "phone-a", "[admission] REFUSING phone-a on cloud — capsule held by phone-a on lan"},
  };
  for (const auto& join : refused) {
    SCOPED_TRACE(join.refusal);
    joins(join.peer, join.id);
    auto release = join.peer.wait_for(
        [&](const Json& r) {
          return is_event(r, "pc:release-mobile") && r.at("args").size() == 1 &&
                 r.at("args").at(0).value("mobile_id", "") == join.id;
        },
        10s);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->at("args").at(0), (Json{{"mobile_id", join.id}, {"reason", "busy"}}));
    EXPECT_FALSE(release->value("acked", true));
    // Logged before the release went out.
    EXPECT_TRUE(log.contains(join.refusal));
  }
  // Each release went out on the session the phone joined through, and the holder was never asked.
  EXPECT_EQ(releases_of(server, "phone-b"), 1u);
  EXPECT_EQ(releases_of(server, "phone-c"), 0u);
  EXPECT_EQ(releases_of(relay, "phone-b"), 0u);
  EXPECT_EQ(releases_of(server, "phone-a"), 0u);
  EXPECT_EQ(pairing_code_snapshot(*sessions, Channel::lan, {}).mobiles, 2u);
  EXPECT_EQ(pairing_code_snapshot(*sessions, Channel::cloud, {}).mobiles, 2u);
  EXPECT_FALSE(log.contains("owns the capsule → primary=cloud"));
}

// Speech from a channel that is not the primary one never reaches the pages (the capsule would
// show another phone's words); once that channel becomes primary, it does.
TEST_F(SessionPeer, SpeechEventsOfAChannelThatIsNotPrimaryNeverReachThePages) {
  answer("pc:register", Json::array({kRegisterAck}));
  dial(Channel::cloud, std::string("a.b.c"));
  ASSERT_TRUE(wait_until([&] { return acked(Channel::cloud); }, 10s));
  auto emit = [&](const std::string& name, Json args) {
    ASSERT_TRUE(server.command("emit", {{"name", name}, {"args", std::move(args)}}));
  };
  auto speech_events = [&] {
    std::lock_guard lock(mu);
    std::vector<std::string> names;
    for (const auto& [event, payload] : page_events) {
      if (event.rfind("sorvane://stt-", 0) == 0 || event.rfind("sorvane://audio-", 0) == 0) names.push_back(event);
    }
    return names;
  };
  auto speak = [&](const std::string& nonce) {
    emit("audio:start", Json::array({{{"mode", "translate"}}}));
    emit("stt:interim", Json::array({{{"segment_idx", 0}, {"text", "hel"}}}));
    emit("stt:final", Json::array({{{"segment_idx", 0}, {"text", "hello"}, {"is_segment", true}}}));
    emit("stt:level", Json::array({{{"level", 40}}}));
    emit("stt:engine-status", Json::array({{{"status", "ready"}}}));
    // The pong comes after the events before it were handled.
    emit("sys:ping", Json::array({{{"nonce", nonce}}}));
    ASSERT_TRUE(server.wait_for([&](const Json& r) {
      return is_event(r, "sys:pong") && r.at("args").at(0).value("nonce", "") == nonce;
    }, 10s));
  };
  speak("before");
  EXPECT_EQ(speech_events(), std::vector<std::string>{});

  // A phone on the cloud roster alone makes cloud the primary channel.
  emit("pc:mobile-joined", Json::array({{{"mobile_id", "phone-c"}}}));
  ASSERT_TRUE(wait_until([&] { return log.contains("primary=cloud"); }, 5s));
  speak("after");
  EXPECT_EQ(speech_events(), (std::vector<std::string>{"sorvane://audio-start", "sorvane://stt-interim",
                                                       "sorvane://stt-final", "sorvane://stt-level",
                                                       "sorvane://stt-engine-status"}));
}

// A picture request through the session's own handler table: its row carries `full_image`, and
// the picture is on disk under `timeline-images`, byte for byte as the phone sent it.
TEST_F(SessionPeer, APictureFromThePhoneIsKeptWithItsRow) {
  auto sim = testing::SimDesktop::create();
  testing::ScopedDesktop scoped(sim->desktop());
  answer("pc:register", Json::array({kRegisterAck}));
  dial();
  ASSERT_TRUE(wait_until([&] { return acked(); }, 60s));
  const std::string png = testing::read_all(testing::source_dir() / "tests/fixtures/images/alpha.png");
  const fs::path kept = timeline_images_dir() / "req_pic-17.png";
  fs::remove(kept);
  ASSERT_TRUE(server.command(
      "emit", {{"name", "inject:request"},
               {"args", Json::array({{{"source", "image"},
                                      {"request_id", "pic-17"},
                                      {"text", ""},
                                      {"entry_type", "image"},
                                      {"image_b64", base64_encode(std::string_view(png))},
                                      {"image_mime", "image/png"}}})}}));
  auto result = next_event("inject:result");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("args").at(0).at("request_id"), "pic-17");
  std::optional<util::Json> row;
  {
    std::lock_guard lock(mu);
    for (const auto& [event, payload] : page_events) {
      if (event == "sorvane://history-updated" && payload.contains("item") &&
          payload["item"].value("id", "") == "req:pic-17") {
        row = payload["item"];
      }
    }
  }
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value("full_image", false), true) << row->dump();
  EXPECT_EQ(row->value("entry_type", ""), "image");
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(testing::read_all(kept), png);
  fs::remove(kept);
}

}  // namespace
}  // namespace sorvane::socket
