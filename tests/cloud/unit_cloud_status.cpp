// The cloud status the pages see and the commands that change the key, against the real
// registry with fake sessions in its cloud slot and a dial recorder: the status bytes, the
// registered override, saving, the local refusal, clearing, the endpoint migration, and the
// relay's refusals (authority x code). Also: no log line ever holds more of a key than its head.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "cloud/b64url.hpp"
#include "cloud/cloud_dial.hpp"
#include "cloud/cloud_status.hpp"
#include "cloud/relay_refusal.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "socket/channel_dial.hpp"
#include "support/forensic_capture.hpp"
#include "support/test_env.hpp"

namespace sorvane::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using socket::Channel;
using testing::ForensicCapture;
using testing::TempDir;

// Fixed clock returned by links->now; every expiry below is an offset from it, so readiness never
// depends on the real time.
constexpr std::int64_t kNow = 1'700'000'000;

using testing::b64url;

// Builds a three-part key whose middle part is the base64url of a payload with sub, plan and exp.
// Its first six characters are "eyJhbG", which is the key_head the tests expect.
std::string key_expiring(std::int64_t exp) {
  return "eyJhbGciOiJIUzI1NiJ9." +
         b64url(R"({"sub":"acct-7","plan":"pro","exp":)" + std::to_string(exp) + "}") +
         ".c2lnbmF0dXJlLXNlY3JldC1wYXJ0";
}

class FakeSession : public socket::SocketSession {
 public:
  FakeSession(Channel c, bool acked, std::atomic<int>* closed) : channel_(c), acked_(acked), closed_(closed) {}
  Channel channel() const override { return channel_; }
  socket::RequestContext request_context() const override { return {}; }
  socket::Credentials channel_status_snapshot() const override { return {"Desk", "pc-x", {}, {}, {}}; }
  std::size_t mobiles() const override { return 0; }
  bool handshake_acked() const override { return acked_; }
  std::optional<std::string> pairing_snapshot() const override { return std::nullopt; }
  std::optional<std::int64_t> current_pairing_code() const override { return std::nullopt; }
  std::optional<std::string> current_pcid() const override { return std::nullopt; }
  // Bumps the fixture's counter, so the pointed-to atomic must outlive the session.
  void close() override { ++*closed_; }

 private:
  Channel channel_;
  bool acked_;
  std::atomic<int>* closed_;
};

// Each test gets its own temp dir and a Linux protector that keeps its key under tmp/keys without
// the secret service. start builds links whose dial, page emit, clock and relay network are all
// recorders or fakes.
class CloudCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::LinuxDataProtectionOptions o;
    o.key_dir = tmp / "keys";
    o.use_secret_service = false;
    protector = platform::make_linux_data_protector(o);
    // Saving an empty config here means every test starts with cloud.bin present on disk.
    start({});
  }

  // A fresh state holding `config` (also saved to its file).
  void start(CloudConfig config) {
    // Only events and dials are reset. list_asks and the sessions object survive a restart, so a
    // session put in the slot before start is still there after it.
    events.clear();
    dials.clear();
    // An ASSERT inside a helper returns only from start, not from the calling test.
    ASSERT_TRUE(save_cloud_config(config, path, *protector).is_ok());
    links = std::make_shared<CloudLinks>();
    // The state is loaded back from the file just saved, not built from `config` directly.
    links->state = new_cloud_state(path, protector.get());
    links->sessions = sessions;
    // Dial recorder: a request counts only while the cloud slot is empty. So "dials" shows
    // requests that would open a connection, and drops those made while a session is present.
    links->ensure_dialed = [this](Channel c) {
      if (!socket::has_session(*sessions, c)) dials.push_back(c);
    };
    // Guarded by mu because the refusal hook can emit from another thread.
    links->emit_to_pages = [this](const std::string& event, const util::Json& payload) {
      std::lock_guard lock(mu);
      events.emplace_back(event, payload);
    };
    links->now = [] { return kNow; };
    // The dial asks this network, never the machine's, and reads no credentials file.
    links->registration_due = [] { return false; };
    // Fake relay network: every node-list fetch is recorded and fails, and every ping fails, so no
    // real relay is reached. list_asks later proves that the dials went through node selection.
    links->relay_network = [this] {
      NodeNetwork n;
      n.fetch_node_list = [this](const std::string& base) -> std::optional<std::vector<RelayNode>> {
        std::lock_guard lock(mu);
        list_asks.push_back(base);
        return std::nullopt;
      };
      n.ping_node = [](const std::string&) -> std::optional<std::chrono::nanoseconds> { return std::nullopt; };
      return n;
    };
  }

  // Replaces the slot's content under the sessions lock. A previous FakeSession is destroyed
  // without close, so it is not counted.
  void put_cloud_session(bool acked) {
    sessions->lock()->cloud = std::make_unique<FakeSession>(Channel::cloud, acked, &closed);
  }
  bool cloud_slot_full() { return socket::has_session(*sessions, Channel::cloud); }
  // Reads what was persisted, through the same protector, as opposed to the in-memory snapshot.
  CloudConfig stored() { return load_cloud_config(path, *protector); }
  // Returns a copy taken under the lock, so callers never read events while another thread
  // appends.
  std::vector<std::pair<std::string, util::Json>> emitted() {
    std::lock_guard lock(mu);
    return events;
  }

  TempDir tmp;
  // Nothing here may reach the user's own folders.
  testing::ScopedEnv home{"HOME", (tmp / "home").string()};
  testing::ScopedEnv data_home{"XDG_DATA_HOME", (tmp / "data").string()};
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp / "config").string()};
  fs::path path = tmp / "cloud.bin";
  std::unique_ptr<platform::DataProtector> protector;
  // Created once per fixture with the LAN channel; start only points new links at it.
  std::shared_ptr<socket::Sessions> sessions = socket::new_sessions(Channel::lan);
  std::shared_ptr<CloudLinks> links;
  std::vector<Channel> dials;
  std::atomic<int> closed{0};
  std::mutex mu;
  std::vector<std::pair<std::string, util::Json>> events;
  std::vector<std::string> list_asks;
};

TEST_F(CloudCommands, StatusBytesWithEveryValueNullAndAsTheEvent) {
  // An empty config has endpoint "" and no key, so readiness is no_endpoint and every optional
  // field is null.
  CloudStatus s = build_cloud_status(*links, {});
  // The status JSON keeps a fixed field order, while the event form comes out with its keys in
  // alphabetical order.
  EXPECT_EQ(cloud_status_json(s).dump(),
            R"({"endpoint":"","key_set":false,"key_head":null,"plan":null,"subject":null,)"
            R"("expires_at":null,"readiness":"no_endpoint","auth_error":null})");
  EXPECT_EQ(cloud_status_event(s).dump(),
            R"({"auth_error":null,"endpoint":"","expires_at":null,"key_head":null,"key_set":false,)"
            R"("plan":null,"readiness":"no_endpoint","subject":null})");

  // A key that does not decode: set, its head, no claims.
  s = build_cloud_status(*links, {"https://x", "abcdefgh", std::nullopt});
  EXPECT_EQ(cloud_status_json(s).dump(),
            R"({"endpoint":"https://x","key_set":true,"key_head":"abcdef","plan":null,"subject":null,)"
            R"("expires_at":null,"readiness":"ready","auth_error":null})");
  // An endpoint that would carry the key unencrypted says so.
  s = build_cloud_status(*links, {"http://relay.example", key_expiring(kNow + 60), std::nullopt});
  EXPECT_EQ(s.readiness, "rejected");
  EXPECT_EQ(s.auth_error, "INSECURE_ENDPOINT");
}

TEST_F(CloudCommands, AnExpiredKeyShowsReadyWhileTheCloudChannelIsRegistered) {
  // Expired by 301 s, one second past the 300 s slack shown in the store table.
  CloudConfig c{"https://x", key_expiring(kNow - 301), std::nullopt};
  EXPECT_EQ(build_cloud_status(*links, c).readiness, "key_expired");
  put_cloud_session(/*acked=*/false);
  // An unacked session in the slot does not change the answer; only an acked one makes the expired
  // key read as ready.
  EXPECT_EQ(build_cloud_status(*links, c).readiness, "key_expired");
  // Empties the slot before the acked session goes in.
  socket::set_session(*sessions, Channel::cloud, nullptr);
  put_cloud_session(/*acked=*/true);
  CloudStatus s = build_cloud_status(*links, c);
  EXPECT_EQ(s.readiness, "ready");
  EXPECT_EQ(s.expires_at, kNow - 301);
  // Claims are still decoded and shown while readiness says ready.
  EXPECT_EQ(s.plan, "pro");
  EXPECT_EQ(s.subject, "acct-7");
}

TEST_F(CloudCommands, SavingAGoodKeyStoresItTrimmedClearsTheCodeAndDialsOnce) {
  start({"https://old", "o.l.d", "AUTH_TOKEN_EXPIRED"});
  const std::string key = key_expiring(kNow + 3600);
  // The key is wrapped in a no-break space, a space and a newline, and all of them are trimmed.
  // The endpoint loses its spaces but keeps its trailing slash.
  CloudStatus s = cloud_save_key(*links, "\u00a0 " + key + "\n", " https://relay.example/ ");
  EXPECT_EQ(s.readiness, "ready");
  EXPECT_EQ(s.key_head, "eyJhbG");
  EXPECT_EQ(s.auth_error, std::nullopt);
  EXPECT_EQ(s.endpoint, "https://relay.example/");
  // The file and the memory agree, and the earlier refusal code is gone.
  EXPECT_EQ(stored(), (CloudConfig{"https://relay.example/", key, std::nullopt}));
  EXPECT_EQ(links->state->snapshot(), stored());
  // Exactly one dial, made because the slot was empty.
  EXPECT_EQ(dials, std::vector<Channel>{Channel::cloud});
  auto ev = emitted();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "sorvane://cloud-state");
  EXPECT_EQ(ev[0].second, cloud_status_event(s));

  // With a session in the cloud slot the new key does not dial again.
  put_cloud_session(true);
  // The recorder ignores requests while the slot holds a session, so the count stays at one.
  cloud_save_key(*links, key, "https://relay.example");
  EXPECT_EQ(dials.size(), 1u);
}

TEST_F(CloudCommands, AnExpiredKeyIsStoredAnsweredExpiredAndStillDialled) {
  // The expiry only changes the answer; the key is still kept and a dial is still asked for.
  CloudStatus s = cloud_save_key(*links, key_expiring(kNow - 1000), "https://x");
  EXPECT_EQ(s.readiness, "key_expired");
  EXPECT_EQ(dials, std::vector<Channel>{Channel::cloud});
}

// Every case is refused with KEY_MALFORMED. The old key stays, and the code is written to the
// file. A blank or whitespace-only endpoint keeps the old endpoint, while a non-blank one is taken
// even though the key is refused.
TEST_F(CloudCommands, LocalRefusalsKeepTheOldKeyAndDialNothing) {
  const std::string old_key = key_expiring(kNow + 60);
  struct Case {
    const char* key;
    const char* endpoint;
    const char* endpoint_after;
  } cases[] = {
      {"a.b.c", " \t ", "https://old"},                  // shaped key, blank endpoint
      {"not a jwt", "https://new", "https://new"},      // endpoint taken, key refused
      {"a.b.c.d", "", "https://old"},
      {"", "https://new", "https://new"},
  };
  for (const auto& c : cases) {
    // Restarting per case resets the file, events and dials to the same baseline.
    start({"https://old", old_key, std::nullopt});
    CloudStatus s = cloud_save_key(*links, c.key, c.endpoint);
    EXPECT_EQ(s.readiness, "rejected") << c.key;
    EXPECT_EQ(s.auth_error, "KEY_MALFORMED");
    EXPECT_EQ(s.key_head, "eyJhbG");
    EXPECT_EQ(stored(), (CloudConfig{c.endpoint_after, old_key, "KEY_MALFORMED"})) << c.key;
    EXPECT_TRUE(dials.empty());
  }
}

TEST_F(CloudCommands, AKeyForAnUnencryptedRemoteEndpointIsStoredButNeverDialled) {
  // The INSECURE_ENDPOINT refusal comes from readiness at status time, so the endpoint and key are
  // saved anyway.
  CloudStatus s = cloud_save_key(*links, key_expiring(kNow + 60), "http://relay.example");
  EXPECT_EQ(stored().endpoint, "http://relay.example");
  EXPECT_EQ(s.readiness, "rejected");
  EXPECT_EQ(s.auth_error, "INSECURE_ENDPOINT");
  EXPECT_EQ(stored().auth_error, std::nullopt);  // shown, not recorded
  EXPECT_TRUE(dials.empty());
  // To this machine itself the key may go unencrypted.
  s = cloud_save_key(*links, key_expiring(kNow + 60), "http://127.0.0.1:4000");
  EXPECT_EQ(s.readiness, "ready");
  // The count becomes one: the earlier insecure save asked for no dial.
  EXPECT_EQ(dials.size(), 1u);
}

TEST_F(CloudCommands, ClearingRemovesKeyAndCodeKeepsTheEndpointAndEndsTheSession) {
  // Starts with a refusal code and an acked session, so clearing must drop the code and end the
  // session.
  start({"https://x", key_expiring(kNow + 60), "AUTH_TOKEN_INVALID"});
  put_cloud_session(true);
  CloudStatus s = cloud_clear_key(*links);
  EXPECT_EQ(s.readiness, "no_key");
  EXPECT_FALSE(s.key_set);
  EXPECT_EQ(s.auth_error, std::nullopt);
  // The endpoint survives and both optional fields are removed from the file.
  EXPECT_EQ(stored(), (CloudConfig{"https://x", std::nullopt, std::nullopt}));
  EXPECT_FALSE(cloud_slot_full());
  // The session is closed exactly once and the slot left empty.
  EXPECT_EQ(closed.load(), 1);
  ASSERT_EQ(emitted().size(), 1u);
  EXPECT_EQ(emitted()[0].second, cloud_status_event(s));

  // Without key or endpoint it still saves, and answers no_endpoint.
  start({});
  // The file is deleted, so the exists check proves that clearing writes a fresh file even when
  // there is nothing to remove.
  fs::remove(path);
  ForensicCapture log;
  EXPECT_EQ(cloud_clear_key(*links).readiness, "no_endpoint");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(log.contains("[cloud] Cloud Key cleared (user sign-out)"));
  EXPECT_TRUE(dials.empty());
}

TEST_F(CloudCommands, AFailedSaveIsLoggedAndTheChangeStaysInMemory) {
  // "blocker" is a regular file, so no folder can be made beneath it and every save to that path
  // fails.
  testing::write_all(tmp / "blocker", "x");
  // The state is built directly with an empty config, since loading through new_cloud_state would
  // not show the failure.
  links->state = std::make_shared<CloudState>(tmp / "blocker" / "cloud.bin", CloudConfig{},
                                              protector.get());
  ForensicCapture log;
  CloudStatus s = cloud_save_key(*links, "a.b.c", "https://x");
  // The failure is only logged: the answer and the in-memory state still reflect the new key.
  EXPECT_EQ(s.readiness, "ready");
  EXPECT_EQ(links->state->snapshot().jwt, "a.b.c");
  EXPECT_EQ(log.matching("[cloud] config save FAILED: ").size(), 1u);

  cloud_status(*links, "https://new", {"https://x"});
  EXPECT_EQ(log.matching("[cloud] config save FAILED after endpoint migration: ").size(), 1u);
  EXPECT_EQ(links->state->snapshot().endpoint, "https://new");
}

// A migration happens when the trimmed stored endpoint matches a legacy entry, ignoring case and
// trailing slashes. It then yields the stored and canonical values with surrounding whitespace
// trimmed but case and slashes kept. It yields nothing for an unlisted, already-canonical, blank,
// or merely prefixed endpoint, or a blank canonical value.
TEST(MigrateRelayEndpoint, Table) {
  using P = std::optional<std::pair<std::string, std::string>>;
  const std::vector<std::string> retired = {"https://old-a.example", "https://OLD-B.example/"};
  struct Case {
    const char* stored;
    const char* canonical;
    std::vector<std::string> legacy;
    P want;
  } cases[] = {
      {"https://old-a.example", " https://New.example/ ", retired,
       P{{"https://old-a.example", "https://New.example/"}}},
      {"  HTTPS://Old-A.example///\t", "https://new.example", retired,
       P{{"HTTPS://Old-A.example///", "https://new.example"}}},
      {"https://old-b.example", "https://new.example", retired,
       P{{"https://old-b.example", "https://new.example"}}},
      {"https://NEW.example/", "https://new.example", {"https://new.example"}, P{}},
      {"https://self-hosted.example", "https://new.example", retired, P{}},
      {"https://old-a.example", "https://new.example", {}, P{}},
      {"https://old-a.example", " \t", retired, P{}},
      {"  ", "https://new.example", {"", "/"}, P{}},
      {"https://old-a.example.evil", "https://new.example", retired, P{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(migrate_relay_endpoint(c.stored, c.canonical, c.legacy), c.want) << c.stored;
  }
}

TEST_F(CloudCommands, TheStatusCommandMigratesARetiredEndpointOnce) {
  // Stored with a different case and a trailing slash, which still matches the legacy entry.
  start({"https://OLD.example/", "a.b.c", std::nullopt});
  ForensicCapture log;
  CloudStatus s = cloud_status(*links, "https://new.example", {"https://old.example"});
  EXPECT_EQ(s.endpoint, "https://new.example");
  EXPECT_EQ(stored().endpoint, "https://new.example");
  EXPECT_EQ(log.matching("relay endpoint migrated off a retired address: https://OLD.example/ → "
                         "https://new.example (one-time")
                .size(),
            1u);
  EXPECT_EQ(emitted().size(), 1u);
  // The second call finds the endpoint already canonical, so it saves nothing, logs nothing and
  // emits nothing.
  cloud_status(*links, "https://new.example", {"https://old.example"});
  EXPECT_EQ(emitted().size(), 1u);
  EXPECT_TRUE(dials.empty());
}

// In this table the key is dropped only where the log says account_level=true, which takes an
// account code, matched case-sensitively, together with IdentityHandshake. Every IdentityHandshake
// refusal ends the session and no DevicePageVerb refusal does. The code is always recorded and
// shown as rejected.
TEST_F(CloudCommands, RelayRefusalsByAuthorityAndCode) {
  using A = socket::RefusalAuthority;
  struct Case {
    const char* code;
    A authority;
    bool key_kept;
    bool session_ended;
    const char* log;
  } cases[] = {
      {"auth:expired", A::IdentityHandshake, false, true,
       "relay refused identity (auth:expired) — account_level=true (code_is_account=true "
       "authority=IdentityHandshake)"},
      {"ROOM_FULL", A::IdentityHandshake, true, true,
       "account_level=false (code_is_account=false authority=IdentityHandshake)"},
      {"AUTH_TOKEN_EXPIRED", A::DevicePageVerb, true, false,
       "account_level=false (code_is_account=true authority=DevicePageVerb)"},
      {"ACCOUNT_RESTRICTED", A::DevicePageVerb, true, false,
       "account_level=false (code_is_account=false authority=DevicePageVerb)"},
      {"Auth:expired", A::IdentityHandshake, true, true,
       "account_level=false (code_is_account=false authority=IdentityHandshake)"},
      {"AUTH_TOKEN_INVALID", A::IdentityHandshake, false, true, "account_level=true"},
  };
  const std::string key = key_expiring(kNow + 60);
  for (const auto& c : cases) {
    start({"https://x", key, std::nullopt});
    // Reset by hand because start does not touch the counter.
    closed = 0;
    put_cloud_session(true);
    ForensicCapture log;
    handle_relay_refusal(*links, c.code, c.authority);
    CloudConfig want{"https://x", c.key_kept ? std::optional(key) : std::nullopt, c.code};
    EXPECT_EQ(stored(), want) << c.code;
    EXPECT_EQ(links->state->snapshot(), want) << c.code;
    EXPECT_EQ(cloud_slot_full(), !c.session_ended) << c.code;
    EXPECT_EQ(closed.load(), c.session_ended ? 1 : 0) << c.code;
    EXPECT_EQ(log.matching(c.log).size(), 1u) << c.code;
    auto ev = emitted();
    ASSERT_EQ(ev.size(), 1u) << c.code;
    EXPECT_EQ(ev[0].second["readiness"], "rejected");
    EXPECT_EQ(ev[0].second["auth_error"], c.code);
    EXPECT_EQ(ev[0].second["key_set"], c.key_kept);
    EXPECT_TRUE(dials.empty());
    // Empties the shared slot, since start does not rebuild sessions.
    socket::set_session(*sessions, Channel::cloud, nullptr);
  }
}

TEST_F(CloudCommands, ARefusalCodeIsEscapedInTheLog) {
  ForensicCapture log;
  // The code carries a newline, a fake log prefix and an escape byte.
  handle_relay_refusal(*links, "X\n[cloud] forged\x1b", socket::RefusalAuthority::DevicePageVerb);
  auto lines = log.matching("relay refused identity");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(X\n[cloud] forged\u{1b})"), std::string::npos) << lines[0];
  EXPECT_TRUE(log.matching("forged").size() == 1u);
  // log_text doubles backslashes, writes newlines as \n and invalid bytes as \xNN, and leaves
  // quotes and valid UTF-8 such as é unchanged.
  EXPECT_EQ(log_text("a\"b\\c\nd\xff\u00e9"), "a\"b\\\\c\\nd\\xff\u00e9");
  // Stored and shown exactly as the relay sent it.
  EXPECT_EQ(links->state->snapshot().auth_error, "X\n[cloud] forged\x1b");
}

TEST_F(CloudCommands, TheHookHandsTheRefusalToAThreadOfItsOwn) {
  start({"https://x", "a.b.c", std::nullopt});
  // The hook holds the links, so it must be created after start.
  socket::RefusalHook hook = relay_refusal_callback(links);
  std::thread::id handler;
  // Records which thread ran the handler, under mu, because the test thread polls the same
  // variable.
  links->emit_to_pages = [&](const std::string&, const util::Json&) {
    std::lock_guard lock(mu);
    handler = std::this_thread::get_id();
  };
  hook("auth:expired", socket::RefusalAuthority::IdentityHandshake);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls for up to 60 s; a handler that never runs fails the first EXPECT below.
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu);
      if (handler != std::thread::id{}) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(mu);
  EXPECT_NE(handler, std::thread::id{});
  EXPECT_NE(handler, std::this_thread::get_id());
  EXPECT_EQ(links->state->snapshot().auth_error, "auth:expired");

  // Once the links are gone the hook does nothing.
  std::weak_ptr<const CloudLinks> gone;
  { gone = std::make_shared<CloudLinks>(); }
  // With expired links the call must return without touching anything.
  relay_refusal_callback(gone)("auth:expired", socket::RefusalAuthority::IdentityHandshake);
}

TEST_F(CloudCommands, NoLogLineHoldsMoreOfAKeyThanItsHead) {
  ForensicCapture log;
  // A normal key, one with a newline, one of two-byte characters, and one of over a mebibyte.
  const std::string keys[] = {key_expiring(kNow + 60), "ab\ncd.ef.gh-secret-tail",
                              "äöüßéèçñ.secret.tail", std::string(1 << 20, 'k') + ".b.c"};
  // Each key goes through save, dial, refusal, a save with a blank endpoint, and clear.
  for (const auto& key : keys) {
    cloud_save_key(*links, key, "https://relay.example");
    dial_cloud_channel(*links);
    handle_relay_refusal(*links, "AUTH_TOKEN_EXPIRED", socket::RefusalAuthority::DevicePageVerb);
    cloud_save_key(*links, key, "");
    cloud_clear_key(*links);
    for (const auto& line : log.lines()) {
      // substr(6) counts bytes, so for the non-ASCII key the check covers a shorter tail than the
      // logged six-character head. Either way, the whole remainder must appear in no line.
      EXPECT_EQ(line.find(key.substr(6)), std::string::npos) << line.substr(0, 200);
    }
  }
  // The save line shows only the head and the endpoint.
  EXPECT_FALSE(log.matching("Cloud Key saved (head=eyJhbG) endpoint=https://relay.example").empty());
  // Every dial went through the selection, on the fake network.
  std::lock_guard lock(mu);
  EXPECT_FALSE(list_asks.empty());
  // Every node-list fetch used the saved endpoint as its base.
  for (const auto& base : list_asks) EXPECT_EQ(base, "https://relay.example");
}

}  // namespace
}  // namespace sorvane::cloud
