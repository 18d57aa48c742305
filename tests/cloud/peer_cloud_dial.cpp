// The cloud channel's dial against the HTTPS cloud fixture (a certificate made here with openssl,
// three relay node ports that also speak socket.io over TLS): the selection with per-node delays
// (choice, batching, a fresh connection per ping), the readiness gate (no request, slot emptied,
// one emission) and a ready key dialled at the chosen node, registered and remembered.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "cloud/cloud_dial.hpp"
#include "cloud/relay_failover.hpp"
#include "cloud/relay_latency.hpp"
#include "cloud/relay_refusal.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "socket/channel_dial.hpp"
#include "socket/credentials.hpp"
#include "support/forensic_capture.hpp"
#include "support/node_peer.hpp"
#include "support/test_env.hpp"
#include "support/test_tls.hpp"
#include "support/x11_peers.hpp"

namespace sorvane::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using socket::Channel;
using testing::NodePeer;
using testing::wait_until;
using Json = nlohmann::json;

const std::string kKey =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhY2N0LTciLCJwbGFuIjoicHJvIn0.c2lnbmF0dXJlLXNlY3JldA";
// {"exp":1000}: long expired, dialled all the same.
const std::string kExpiredKey = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjEwMDB9.c2lnbmF0dXJl";

// The Cloud Key of another cloud service (see `other_service`).
const std::string kOtherKey = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJvdGhlciJ9.b3RoZXItc2VjcmV0";

const Json kRegisterAck = {{"token", "tok-$n"},       {"pc_id", "pc-$n"},
                           {"room_uuid", "room-$n"},  {"short_code", "482913"},
                           {"expires_in_ms", 60000},  {"connectedMobiles", Json::array()}};

class CloudDialPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testing::TempDir();
    certs = new testing::TestCertificates(
        testing::make_test_certificates(dir->path(), "IP:127.0.0.1,DNS:localhost"));
  }
  static void TearDownTestSuite() {
    delete certs;
    delete dir;
  }
  void SetUp() override {
    platform::LinuxDataProtectionOptions o;
    o.key_dir = tmp / "keys";
    o.use_secret_service = false;
    protector = platform::make_linux_data_protector(o);
    links = std::make_shared<CloudLinks>();
    links->state = std::make_shared<CloudState>(tmp / "cloud.bin", CloudConfig{endpoint(), kKey, {}},
                                                protector.get());
    links->sessions = sessions;
    links->ca_file = certs->ca_cert;
    links->registration_due = [this] { return registering.load(); };
    links->emit_to_pages = [this](const std::string& event, const util::Json&) {
      if (event == "sorvane://cloud-state") ++cloud_states;
    };
    links->relay_failover_after = kFailoverAfter;
    dialer = make_dialer(certs->ca_cert);
    links->dial_channel = [d = dialer](std::string address, Channel c, std::optional<std::string> jwt) {
      d->dial_channel(std::move(address), c, std::move(jwt));
    };
    forget_relay_memory("a new test");
    ASSERT_TRUE(fx.command("answer", {{"name", "pc:register"}, {"replies", Json::array({kRegisterAck})}}));
  }
  void TearDown() override {
    forget_relay_memory("the test ended");  // a retry still waiting is dropped
    socket::set_session(*sessions, Channel::cloud, nullptr);
    socket::set_session(*sessions, Channel::lan, nullptr);
    dialer.reset();
    // The process's one saver may still be sealing a record with this test's protector.
    EXPECT_TRUE(socket::wait_credentials_saves(std::chrono::seconds(30)));
  }
  // The auth of every connection `relay` took so far, once its earlier reports are in.
  static std::vector<Json> connection_auths(NodePeer& relay) {
    EXPECT_TRUE(relay.command("flush"));
    std::vector<Json> out;
    for (const auto& r : relay.reports()) {
      if (r.value("ev", "") == "connection") out.push_back(r["auth"]);
    }
    return out;
  }
  // Another cloud service with relays of its own (its Cloud Key is kOtherKey), answering
  // registrations as the fixture's does; null when it did not answer.
  std::unique_ptr<NodePeer> other_service() {
    auto other = std::make_unique<NodePeer>(
        "cloud-server.js",
        std::vector<std::string>{"--cert", certs->server_cert.string(), "--key", certs->server_key.string()});
    if (!other->command("answer", {{"name", "pc:register"}, {"replies", Json::array({kRegisterAck})}})) return nullptr;
    return other;
  }
  // A dialer wired to the relay failover as the program wires it, trusting `ca` beside the
  // system's authorities.
  std::shared_ptr<socket::ChannelDialer> make_dialer(std::optional<fs::path> ca) {
    socket::DialWiring w;
    w.sessions = sessions;
    w.emit_to_pages = links->emit_to_pages;
    w.env.protector = protector.get();
    w.env.watch_foreground = false;
    w.env.extra_ca_file = std::move(ca);
    std::weak_ptr<const CloudLinks> weak = links;
    w.cloud_connect_outcome = [weak](const std::string& address, bool connected) {
      if (auto l = weak.lock()) on_cloud_connect_outcome(l, address, connected);
    };
    w.cloud_relay_unreachable = [weak](const std::string& address) {
      if (auto l = weak.lock()) on_cloud_relay_unreachable(l, address);
    };
    w.cloud_unreachable_after = kFailoverAfter;
    w.cloud_key_current = [weak](const std::optional<std::string>& jwt) {
      auto l = weak.lock();
      return !l || cloud_key_still_stored(*l->state, jwt);
    };
    w.cloud_session_outlived_key = [weak] {
      if (auto l = weak.lock()) dial_after_key_drop(*l);
    };
    return std::make_shared<socket::ChannelDialer>(std::move(w));
  }
  bool registered() { return socket::channel_registered(*sessions, Channel::cloud); }
  // The cloud and socket lines so far (for a failure's message).
  std::string trail() const {
    std::string out;
    for (const auto& line : log.lines()) {
      if (line.rfind("[cloud]", 0) == 0 || line.rfind("[socket]", 0) == 0 || line.rfind("[sidecar]", 0) == 0) {
        out += line.substr(0, 300) + "\n";
      }
    }
    return out;
  }
  static constexpr std::chrono::milliseconds kFailoverAfter{2000};
  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(fx.port()); }
  int node_port(int i) const { return fx.ready()["nodes"][i].get<int>(); }
  std::string node_url(int i) const { return "https://127.0.0.1:" + std::to_string(node_port(i)); }
  void delays(int a, int b, int c) {
    int i = 0;
    for (int ms : {a, b, c}) ASSERT_TRUE(fx.command("ping", {{"port", node_port(i++)}, {"delay_ms", ms}}));
  }
  // The fixture reports a connection or a request before answering it, but its report can still be
  // in the pipe when the answer has arrived: a flush's "done" comes after every report written
  // before it.
  std::size_t connections() {
    EXPECT_TRUE(fx.command("flush"));
    return fx.count_ev("connection");
  }
  std::vector<Json> requests(const std::string& path) {
    EXPECT_TRUE(fx.command("flush"));
    std::vector<Json> out;
    for (const auto& r : fx.reports()) {
      if (r.value("ev", "") == "request" && r.value("path", "") == path) out.push_back(r);
    }
    return out;
  }

  static testing::TempDir* dir;
  static testing::TestCertificates* certs;
  NodePeer fx{"cloud-server.js",
              {"--cert", certs->server_cert.string(), "--key", certs->server_key.string()}};
  testing::TempDir tmp;
  testing::ScopedEnv data_home{"XDG_DATA_HOME", tmp.path().string()};
  testing::ScopedEnv pc_name{"SORVANE_PC_NAME", std::string("Test Desk")};
  testing::ForensicCapture log;
  std::unique_ptr<platform::DataProtector> protector;
  std::shared_ptr<socket::Sessions> sessions = socket::new_sessions(Channel::lan);
  std::shared_ptr<CloudLinks> links;
  std::shared_ptr<socket::ChannelDialer> dialer;
  std::atomic<bool> registering{false};
  std::atomic<int> cloud_states{0};
};
testing::TempDir* CloudDialPeer::dir = nullptr;
testing::TestCertificates* CloudDialPeer::certs = nullptr;

TEST_F(CloudDialPeer, SelectionPingsTheNodesTogetherOnFreshConnectionsAndTakesTheFastest) {
  // Delays far apart (here and below), so that handshakes slowed by a loaded machine cannot
  // reorder the nodes.
  delays(1200, 0, 500);
  net::HttpClientOptions o;
  o.total_timeout = kRelayRequestTimeout;
  o.reuse_connections = false;
  o.ca_file = certs->ca_cert;
  auto client = net::HttpClient::create(o).value();
  auto s = select_relay_node(endpoint() + "/", std::nullopt, std::nullopt, false, client);
  EXPECT_EQ(s.kind, SelectionKind::Chosen) << describe_node_selection(s);
  EXPECT_EQ(s.chosen, "n2");
  EXPECT_EQ(s.dial_url, node_url(1));
  EXPECT_EQ(s.node_short, "N2");
  // 500 ms between the two fastest (the slowest is 1200 ms behind), give or take the handshakes.
  EXPECT_LT(s.ms, 250u);
  EXPECT_GE(s.lead, 250u);
  EXPECT_LT(s.lead, 1000u);

  auto pings = requests("/api/node/ping");
  ASSERT_EQ(pings.size(), 6u);
  std::set<int> conns;
  std::map<int, std::int64_t> first_at;
  for (const auto& p : pings) {
    conns.insert(p["conn"].get<int>());
    first_at.emplace(p["port"].get<int>(), p["t"].get<std::int64_t>());
  }
  EXPECT_EQ(conns.size(), 6u);  // every ping on a connection of its own
  ASSERT_EQ(first_at.size(), 3u);
  // One batch: no first ping waited for another node (one after the other, a node's first ping
  // would come at least 1000 ms after the one before).
  std::int64_t lo = INT64_MAX, hi = 0;
  for (auto [port, t] : first_at) lo = std::min(lo, t), hi = std::max(hi, t);
  EXPECT_LT(hi - lo, 600);
  EXPECT_EQ(requests("/api/node/list").size(), 1u);
}

TEST_F(CloudDialPeer, AKeyThatIsNotDialableMakesNoRequestEmptiesTheSlotAndEmitsOnce) {
  // A live cloud session first, so that emptying the slot shows.
  dialer->dial_channel(node_url(0), Channel::cloud, kKey);
  ASSERT_TRUE(dialer->wait_idle(60s));
  ASSERT_TRUE(wait_until([&] { return socket::channel_registered(*sessions, Channel::cloud); }, 60s));
  struct Case {
    CloudConfig config;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{endpoint(), std::nullopt, std::nullopt}, "no_key"},
      {{"  ", kKey, std::nullopt}, "no_endpoint"},
      {{endpoint(), kKey, "auth:expired"}, "rejected"},
      {{"http://relay.example", kKey, std::nullopt}, "rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    links->state->update([&](CloudConfig& cfg) { cfg = c.config; });
    int before = cloud_states;
    dial_cloud_channel(*links);
    EXPECT_FALSE(socket::has_session(*sessions, Channel::cloud));
    EXPECT_EQ(cloud_states - before, 1);
    EXPECT_TRUE(log.contains("[cloud] relay NOT dialable: " + c.text +
                             " — cloud slot stays empty (LAN untouched)"));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fx.count_ev("request"), 0u);
  EXPECT_EQ(current_relay_node_id(), std::nullopt);
}

TEST_F(CloudDialPeer, AReadyKeyIsDialledAtTheChosenNodeRegistersAndIsRemembered) {
  links->state->update([](CloudConfig& cfg) { cfg.jwt = kExpiredKey; });
  registering = true;  // no token yet: the writer node
  dial_cloud_channel(*links);
  ASSERT_TRUE(log.contains("[cloud] relay node: node n1 chosen because this PC must REGISTER"));
  EXPECT_TRUE(log.contains("[cloud] dialing relay " + node_url(0) + " with Cloud Key (head=eyJhbG)"));
  auto conn = fx.wait_ev("connection", 60s);
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)["auth"], (Json{{"jwt", kExpiredKey}}));
  EXPECT_EQ((*conn)["port"], node_port(0));
  ASSERT_TRUE(wait_until([&] { return socket::channel_registered(*sessions, Channel::cloud); }, 60s));
  EXPECT_EQ(current_relay_node_id(), "n1");
  EXPECT_EQ(current_relay_node_short(), "N1");
  EXPECT_EQ(requests("/api/node/ping").size(), 0u);

  // Registered now: measured, and the remembered node's own list is asked first.
  registering = false;
  delays(1200, 0, 500);
  std::size_t lists_before = requests("/api/node/list").size();
  dial_cloud_channel(*links);
  ASSERT_TRUE(log.contains("[cloud] relay node: node n2 chosen: "));
  auto lists = requests("/api/node/list");
  ASSERT_EQ(lists.size(), lists_before + 1);
  EXPECT_EQ(lists.back()["port"], node_port(0));
  auto second = fx.wait_ev("connection", 60s);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["port"], node_port(1));
  EXPECT_EQ(current_relay_node_id(), "n2");
  EXPECT_EQ(current_relay_dial_url(), node_url(1));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kExpiredKey.substr(6)), std::string::npos) << line;
}

TEST_F(CloudDialPeer, TheLatencyCheckMeasuresEveryPathThreeTimesOnReusedConnections) {
  ASSERT_TRUE(fx.command(
      "list", {{"json", {{"nodes", Json::array({{{"id", "n1"}, {"url", node_url(0)}, {"short", "N1"},
                                                 {"direct_url", "https://localhost:" + std::to_string(node_port(0))}},
                                                {{"id", "n2"}, {"url", node_url(1)}},
                                                {{"id", "gone"}, {"url", "https://127.0.0.1:1"}}})}}},
               {"status", 404}}));
  delays(40, 0, 0);
  keep_relay_memory_for(endpoint(), kKey);
  remember_relay_node("n1", "N1", node_url(0));
  auto rows = measure_relay_latency(*links->state, certs->ca_cert);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].short_name, "N1");
  EXPECT_TRUE(rows[0].selected);
  ASSERT_EQ(rows[0].paths.size(), 2u);
  EXPECT_EQ(rows[0].paths[1].kind, PathKind::alternate);
  for (const auto& p : rows[0].paths) {
    ASSERT_TRUE(p.connect_ms && p.rtt_ms);
    EXPECT_GE(*p.rtt_ms, 40u);
  }
  EXPECT_FALSE(rows[1].selected);
  EXPECT_EQ(rows[2].paths, (std::vector<PathProbe>{{PathKind::published, std::nullopt, std::nullopt}}));
  EXPECT_TRUE(log.contains("[relay] latency check: 3 node(s)"));
  // 3 pings per reachable path; the later ones reuse the first one's connection.
  auto pings = requests("/api/node/ping");
  ASSERT_EQ(pings.size(), 9u);
  std::set<int> conns;
  for (const auto& p : pings) conns.insert(p["conn"].get<int>());
  EXPECT_EQ(conns.size(), 3u);
  auto report = Json::parse(serialize_latency_report(rows));
  EXPECT_EQ(report["nodes"][0]["selected"], true);

  // The node in use of another endpoint's selection is not marked.
  keep_relay_memory_for("https://127.0.0.1:1", kKey);
  remember_relay_node("n1", "N1", node_url(0));
  EXPECT_FALSE(measure_relay_latency(*links->state, certs->ca_cert).at(0).selected);

  // An endpoint with nothing to list gives no rows.
  links->state->update([](CloudConfig& cfg) { cfg.endpoint = " / "; });
  EXPECT_TRUE(measure_relay_latency(*links->state, certs->ca_cert).empty());
}

// Service A's relay is remembered; a key for service B (stored without the commands, so that
// the dial alone must notice) goes to B's relay only, and A is not even asked for its list.
// A sign-out and a refusal forget the remembered relay too.
TEST_F(CloudDialPeer, TheRememberedRelayBelongsToTheEndpointAndKeyItWasChosenFor) {
  auto other_peer = other_service();
  ASSERT_TRUE(other_peer);
  NodePeer& other = *other_peer;
  const std::string other_endpoint = "https://127.0.0.1:" + std::to_string(other.port());
  const std::string other_key = kOtherKey;

  delays(1200, 0, 500);
  dial_cloud_channel(*links);
  auto first = fx.wait_ev("connection", 60s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["port"], node_port(1));
  EXPECT_EQ(current_relay_node_id(), "n2");
  socket::set_session(*sessions, Channel::cloud, nullptr);

  std::size_t lists_at_a = requests("/api/node/list").size();
  links->state->update([&](CloudConfig& cfg) { cfg = CloudConfig{other_endpoint, other_key, std::nullopt}; });
  dial_cloud_channel(*links);
  auto second = other.wait_ev("connection", 60s);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["auth"], (Json{{"jwt", other_key}}));
  EXPECT_TRUE(log.contains("[cloud] remembered relay forgotten: the endpoint or the Cloud Key changed"));
  EXPECT_EQ(requests("/api/node/list").size(), lists_at_a);
  for (const auto& r : fx.reports()) {
    if (r.value("ev", "") == "connection") {
      EXPECT_NE(r["auth"], (Json{{"jwt", other_key}})) << r.dump();
    }
  }

  // A sign-out forgets the relay; so does a refusal of the key.
  ASSERT_TRUE(current_relay_dial_url());
  cloud_clear_key(*links);
  EXPECT_EQ(current_relay_node_id(), std::nullopt);
  EXPECT_EQ(current_relay_dial_url(), std::nullopt);
  links->state->update([&](CloudConfig& cfg) { cfg = CloudConfig{endpoint(), kKey, std::nullopt}; });
  dial_cloud_channel(*links);
  ASSERT_TRUE(current_relay_dial_url());
  handle_relay_refusal(*links, "ACCOUNT_RESTRICTED", socket::RefusalAuthority::DevicePageVerb);
  EXPECT_EQ(current_relay_dial_url(), std::nullopt);
}

// A dial for service A's key is still choosing its relay (A's node list is slow) when the user
// saves a key for service B, signs out, or the stored endpoint moves off a retired address. A's
// dial ends there: it neither remembers A's relay for what is stored now nor takes the cloud slot
// with A's key. B's dial, and B's next one, go to B's relays only; after the sign-out no session
// is up; the moved endpoint, which starts no dial of its own, is dialled afresh.
TEST_F(CloudDialPeer, ADialWhoseKeyChangedWhileItChoseItsRelayNeitherRemembersNorDials) {
  auto other_peer = other_service();
  ASSERT_TRUE(other_peer);
  NodePeer& other = *other_peer;
  const std::string other_endpoint = "https://127.0.0.1:" + std::to_string(other.port());
  const std::string other_key = kOtherKey;
  // B's endpoint and its nodes (n1 answers its pings last, so that B's dial chooses a node).
  ASSERT_TRUE(other.command("ping", {{"port", other.ready()["nodes"][0].get<int>()}, {"delay_ms", 300}}));
  auto other_relay = [&](const std::string& url) {
    if (url == other_endpoint) return true;
    for (int port : other.ready()["nodes"]) {
      if (url == "https://127.0.0.1:" + std::to_string(port)) return true;
    }
    return false;
  };
  auto other_connections = [&] { return connection_auths(other); };
  // As the program does: a saved key is dialled when the cloud slot is empty.
  std::weak_ptr<const CloudLinks> weak = links;
  links->ensure_dialed = [this, weak](Channel c) {
    auto l = weak.lock();
    if (l && c == Channel::cloud && !socket::has_session(*sessions, Channel::cloud)) spawn_cloud_dial(l);
  };
  auto skipped = [&] { return log.matching("[cloud] relay dial at ").size(); };

  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> b_key;  // the key B's relays are then dialled with
  };
  const std::vector<Case> cases = {
      {"a key for another service saved",
       [&] { EXPECT_EQ(cloud_save_key(*links, other_key, other_endpoint).readiness, "ready"); }, other_key},
      {"signed out", [&] { cloud_clear_key(*links); }, std::nullopt},
      {"the endpoint moved off a retired address",
       [&] { EXPECT_EQ(cloud_status(*links, other_endpoint, {endpoint()}).endpoint, other_endpoint); }, kKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    links->state->update([&](CloudConfig& cfg) { cfg = CloudConfig{endpoint(), kKey, std::nullopt}; });
    forget_relay_memory("a new case");
    socket::set_session(*sessions, Channel::cloud, nullptr);
    ASSERT_TRUE(fx.command("list", {{"delay_ms", 5000}}));
    const std::size_t a_lists = requests("/api/node/list").size();
    const std::size_t a_connections = connections();
    const std::size_t b_connections = other_connections().size();
    const std::size_t skipped_before = skipped();

    spawn_cloud_dial(links);
    // The fixture reports the request before it answers.
    ASSERT_TRUE(wait_until([&] { return requests("/api/node/list").size() > a_lists; }, 60s)) << trail();
    c.change();
    ASSERT_TRUE(wait_until([&] { return skipped() > skipped_before; }, 60s)) << trail();
    EXPECT_TRUE(log.contains(" SKIPPED (head=eyJhbG) — the Cloud Key or its endpoint changed while the relay "
                             "was chosen: nothing remembered or dialled with the old key"));
    if (c.b_key) {
      ASSERT_TRUE(wait_until([&] { return other_connections().size() > b_connections; }, 60s)) << trail();
      EXPECT_EQ(other_connections().back(), (Json{{"jwt", *c.b_key}}));
      ASSERT_TRUE(wait_until([&] { return registered(); }, 60s)) << trail();
      EXPECT_TRUE(other_relay(current_relay_dial_url().value_or(""))) << current_relay_dial_url().value_or("");
    }
    ASSERT_TRUE(dialer->wait_idle(60s));
    EXPECT_EQ(connections(), a_connections);  // A's relays saw no socket.io connection
    if (!c.b_key) {
      EXPECT_FALSE(socket::has_session(*sessions, Channel::cloud));
      EXPECT_EQ(current_relay_dial_url(), std::nullopt);
      EXPECT_EQ(other_connections().size(), b_connections);
      continue;
    }

    // B's next dial starts from what B's dial remembered: A is neither asked nor dialled.
    ASSERT_TRUE(fx.command("list", {{"delay_ms", 0}}));
    const std::size_t a_lists_after = requests("/api/node/list").size();
    socket::set_session(*sessions, Channel::cloud, nullptr);
    const std::size_t b_now = other_connections().size();
    dial_cloud_channel(*links);
    ASSERT_TRUE(dialer->wait_idle(60s));
    ASSERT_TRUE(wait_until([&] { return other_connections().size() > b_now; }, 60s)) << trail();
    EXPECT_EQ(other_connections().back(), (Json{{"jwt", *c.b_key}}));
    EXPECT_TRUE(other_relay(current_relay_dial_url().value_or(""))) << current_relay_dial_url().value_or("");
    EXPECT_EQ(requests("/api/node/list").size(), a_lists_after);
    EXPECT_EQ(connections(), a_connections);
  }
  for (const auto& r : fx.reports()) {
    if (r.value("ev", "") == "connection") {
      EXPECT_NE(r["auth"], (Json{{"jwt", other_key}})) << r.dump();
    }
  }
}

// The key goes after the dial has handed its relay over but before the connector dials it: the
// relay is not connected with the old key.
TEST_F(CloudDialPeer, ADialHandedOverBeforeItsKeyWentIsNotConnected) {
  const std::string other_key = kOtherKey;
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  registering = true;  // the writer node, n1, without pings
  const std::vector<Case> cases = {
      {"signed out", [&] { cloud_clear_key(*links); }},
      {"another key saved", [&] { cloud_save_key(*links, other_key, endpoint()); }},
      {"the key refused", [&] { handle_relay_refusal(*links, "AUTH_TOKEN_INVALID", socket::RefusalAuthority::IdentityHandshake); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    links->state->update([&](CloudConfig& cfg) { cfg = CloudConfig{endpoint(), kKey, std::nullopt}; });
    links->dial_channel = [&, d = dialer](std::string address, Channel ch, std::optional<std::string> jwt) {
      c.change();
      d->dial_channel(std::move(address), ch, std::move(jwt));
    };
    const std::size_t before = connections();
    dial_cloud_channel(*links);
    ASSERT_TRUE(dialer->wait_idle(60s));
    EXPECT_TRUE(log.contains("[cloud] cloud dial at " + node_url(0) +
                             " DROPPED — its Cloud Key was signed out, replaced or refused before it "
                             "connected: nothing sent with it"))
        << trail();
    EXPECT_FALSE(socket::has_session(*sessions, Channel::cloud));
    EXPECT_EQ(connections(), before);
  }
}

// A dial of the old key is still connecting when another key is saved, and that key's dial
// finds the cloud slot taken by the old key's live session and starts nothing. The old key's new
// session lands, the connector drops it (which empties the slot), and the stored key is dialled
// in its place, once: not when the key was signed out or refused meanwhile, and not a second time
// when the new key's own dial is already on its way.
TEST_F(CloudDialPeer, ASessionDroppedForAnOldKeyIsFollowedByTheStoredKeysDialOnce) {
  auto other_peer = other_service();
  ASSERT_TRUE(other_peer);
  NodePeer& other = *other_peer;
  const std::string other_endpoint = "https://127.0.0.1:" + std::to_string(other.port());
  const std::string other_key = kOtherKey;
  auto other_connections = [&] { return connection_auths(other); };
  // As the program does: the cloud channel is dialled when its slot is empty.
  auto dials = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<const CloudLinks> weak = links;
  links->ensure_dialed = [this, weak, dials](Channel c) {
    auto l = weak.lock();
    if (!l || c != Channel::cloud || socket::has_session(*sessions, Channel::cloud)) return;
    ++*dials;
    spawn_cloud_dial(l);
  };
  const std::string dropped =
      "[cloud] connected cloud session at " + node_url(1) +
      " DROPPED — its Cloud Key was signed out, replaced or refused while it "
      "was connecting (LAN untouched)";
  const std::string redial =
      "[cloud] the Cloud Key stored in place of the dropped session's (head=eyJhbG) had "
      "NOTHING dialled for it — dialling it once, so the cloud channel comes back "
      "with it (LAN untouched)";

  struct Case {
    const char* name;
    bool old_session_up;  // the old key's session holds the slot when the change comes
    std::function<void()> change;
    bool new_key;  // the stored key's session ends up in the slot
    int dials;     // dials started for it
  };
  const std::vector<Case> cases = {
      {"another key saved while the old key's session was up", true,
       [&] { EXPECT_EQ(cloud_save_key(*links, other_key, other_endpoint).readiness, "ready"); },
       true, 1},
      {"another key saved while the slot was empty", false,
       [&] { EXPECT_EQ(cloud_save_key(*links, other_key, other_endpoint).readiness, "ready"); },
       true, 1},
      {"signed out", true, [&] { cloud_clear_key(*links); }, false, 0},
      {"the key refused", true,
       [&] {
         handle_relay_refusal(*links, "AUTH_TOKEN_INVALID",
                              socket::RefusalAuthority::IdentityHandshake);
       },
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    links->state->update([&](CloudConfig& cfg) {
      cfg = CloudConfig{endpoint(), kKey, std::nullopt};
    });
    forget_relay_memory("a new case");
    socket::set_session(*sessions, Channel::cloud, nullptr);
    if (c.old_session_up) {
      dialer->dial_channel(node_url(0), Channel::cloud, kKey);
      ASSERT_TRUE(dialer->wait_idle(60s));
      ASSERT_TRUE(wait_until([&] { return registered(); }, 60s)) << trail();
    }
    const std::size_t other_before = other_connections().size();
    const std::size_t dropped_before = log.matching(dropped).size();
    const std::size_t redial_before = log.matching(redial).size();
    *dials = 0;

    // The old key's next session (a retry, a move to another relay) is connecting.
    ASSERT_TRUE(fx.command("hold", {{"on", true}}));
    const std::size_t held = fx.count_ev("held");
    dialer->dial_channel(node_url(1), Channel::cloud, kKey);
    ASSERT_TRUE(wait_until([&] { return fx.count_ev("held") > held; }, 60s)) << trail();
    c.change();
    ASSERT_TRUE(fx.command("hold", {{"on", false}}));
    // The connector is done with the old key's session; a dial it started has been counted.
    ASSERT_TRUE(wait_until([&] { return log.matching(dropped).size() > dropped_before; }, 60s))
        << trail();
    ASSERT_TRUE(dialer->wait_idle(60s));

    if (c.new_key) {
      ASSERT_TRUE(wait_until([&] { return other_connections().size() > other_before; }, 60s))
          << trail();
      EXPECT_EQ(other_connections().back(), (Json{{"jwt", other_key}}));
      ASSERT_TRUE(wait_until([&] { return registered(); }, 60s)) << trail();
      ASSERT_TRUE(dialer->wait_idle(60s));
      EXPECT_EQ(other_connections().size(), other_before + 1);
    } else {
      EXPECT_FALSE(socket::has_session(*sessions, Channel::cloud));
      EXPECT_EQ(other_connections().size(), other_before);
    }
    EXPECT_EQ(dials->load(), c.dials);
    EXPECT_EQ(log.matching(redial).size() - redial_before, c.old_session_up && c.new_key ? 1u : 0u);
  }
  for (const auto& r : fx.reports()) {
    if (r.value("ev", "") == "connection") {
      EXPECT_NE(r["auth"], (Json{{"jwt", other_key}})) << r.dump();
    }
  }
}

// A dial of key B is about to read the remembered relay when another service's key A is saved
// and dialled (A's relay is remembered for A), and B is saved again while the dial is still
// choosing its relay. The dial is handed nothing of A's and ends there: B's memory never holds
// A's relay, A's relays never see B's key, and B's next dial goes to B's own best relay.
TEST_F(CloudDialPeer, AKeyThatFlipsBackMidSelectionLeavesNoOtherKeysRelayInItsMemory) {
  auto other_peer = other_service();
  ASSERT_TRUE(other_peer);
  NodePeer& other = *other_peer;
  const std::string a_endpoint = "https://127.0.0.1:" + std::to_string(other.port());
  const std::string a_key = kOtherKey;
  auto a_node = [&](int i) {
    return "https://127.0.0.1:" + std::to_string(other.ready()["nodes"][i].get<int>());
  };
  auto a_relay = [&](const std::string& url) {
    return url == a_endpoint || url == a_node(0) || url == a_node(1) || url == a_node(2);
  };
  auto a_lists = [&] {
    EXPECT_TRUE(other.command("flush"));
    return other.count([](const Json& r) {
      return r.value("ev", "") == "request" && r.value("path", "") == "/api/node/list";
    });
  };
  auto b_key_at_a = [&] {
    EXPECT_TRUE(other.command("flush"));
    return other.count([&](const Json& r) {
      return r.value("ev", "") == "connection" && r["auth"] == Json{{"jwt", kKey}};
    });
  };
  // A's best relay is its n1, B's its n2 (far apart, as above).
  int i = 0;
  for (int ms : {0, 600, 1200}) {
    ASSERT_TRUE(other.command(
        "ping", {{"port", other.ready()["nodes"][i++].get<int>()}, {"delay_ms", ms}}));
  }
  delays(1200, 0, 500);

  // B's dial waits, once, right before it reads the remembered relay.
  struct Gate {
    std::atomic<bool> armed{true}, waiting{false};
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
  };
  auto gate = std::make_shared<Gate>();
  links->registration_due = [gate] {
    if (gate->armed.exchange(false)) {
      gate->waiting = true;
      gate->opened.wait();
    }
    return false;
  };
  std::thread b_dial([this] { dial_cloud_channel(*links); });
  struct Join {
    std::shared_ptr<Gate> gate;
    std::thread& t;
    ~Join() {
      if (gate->opened.wait_for(0s) != std::future_status::ready) gate->open.set_value();
      if (t.joinable()) t.join();
    }
  } join{gate, b_dial};
  ASSERT_TRUE(wait_until([&] { return gate->waiting.load(); }, 60s));

  // To A: saved and dialled, its relay remembered.
  EXPECT_EQ(cloud_save_key(*links, a_key, a_endpoint).readiness, "ready");
  dial_cloud_channel(*links);
  ASSERT_TRUE(dialer->wait_idle(60s));
  ASSERT_EQ(current_relay_dial_url(), a_node(0)) << trail();

  // Both services hold their node lists: B comes back while the dial chooses its relay.
  ASSERT_TRUE(fx.command("list", {{"delay_ms", 5000}}));
  ASSERT_TRUE(other.command("list", {{"delay_ms", 5000}}));
  const std::size_t lists = requests("/api/node/list").size() + a_lists();
  gate->open.set_value();
  ASSERT_TRUE(
      wait_until([&] { return requests("/api/node/list").size() + a_lists() > lists; }, 60s))
      << trail();
  EXPECT_EQ(cloud_save_key(*links, kKey, endpoint()).readiness, "ready");
  b_dial.join();
  ASSERT_TRUE(dialer->wait_idle(60s));
  EXPECT_TRUE(
      log.contains(" SKIPPED (head=eyJhbG) — the Cloud Key or its endpoint changed while the relay "
                   "was chosen: nothing remembered or dialled with the old key"))
      << trail();
  EXPECT_FALSE(a_relay(current_relay_dial_url().value_or("")))
      << current_relay_dial_url().value_or("");
  EXPECT_EQ(b_key_at_a(), 0u);

  // B's next dial: B's own best relay, and A is neither asked nor dialled.
  ASSERT_TRUE(fx.command("list", {{"delay_ms", 0}}));
  ASSERT_TRUE(other.command("list", {{"delay_ms", 0}}));
  socket::set_session(*sessions, Channel::cloud, nullptr);
  const std::size_t a_lists_before = a_lists();
  auto b_key_at_n2 = [&] {
    EXPECT_TRUE(fx.command("flush"));
    return fx.count([&](const Json& r) {
      return r.value("ev", "") == "connection" && r.value("port", 0) == node_port(1) &&
             r["auth"] == Json{{"jwt", kKey}};
    });
  };
  const std::size_t at_n2 = b_key_at_n2();
  dial_cloud_channel(*links);
  ASSERT_TRUE(dialer->wait_idle(60s));
  EXPECT_TRUE(wait_until([&] { return b_key_at_n2() > at_n2; }, 60s)) << trail();
  EXPECT_EQ(current_relay_dial_url(), node_url(1));
  EXPECT_EQ(a_lists(), a_lists_before);
  EXPECT_EQ(b_key_at_a(), 0u);
}

// The relay in use dies: once it has been out of reach for the bound, the selection runs again
// without it and the best live relay is dialled; the lan session is never touched.
TEST_F(CloudDialPeer, ARelayThatDiesIsLeftForTheBestLiveOneAndTheLanChannelStays) {
  dialer->dial_channel(endpoint(), Channel::lan, std::nullopt);
  ASSERT_TRUE(dialer->wait_idle(60s));
  const socket::SocketSession* lan = sessions->lock()->slot(Channel::lan).get();
  ASSERT_NE(lan, nullptr);

  delays(1200, 0, 500);
  dial_cloud_channel(*links);
  ASSERT_TRUE(wait_until([&] { return registered(); }, 60s));
  ASSERT_EQ(current_relay_node_id(), "n2");
  const std::size_t before = connections();

  ASSERT_TRUE(fx.command("kill", {{"port", node_port(1)}}));
  // n3 answers in 500 ms, n1 in 1200 ms: n3 is the best live relay.
  auto moved = fx.wait_for(
      [&](const Json& j) { return j.value("ev", "") == "connection" && j.value("port", 0) == node_port(2); }, 60s);
  ASSERT_TRUE(moved) << trail();
  EXPECT_EQ((*moved)["auth"], (Json{{"jwt", kKey}}));
  EXPECT_TRUE(log.contains("[cloud] relay " + node_url(1) +
                           " out of reach for 2000 ms — choosing the best live relay without it (LAN untouched)"));
  EXPECT_TRUE(log.contains("[cloud] relay selection leaves out 1 relay(s) out of reach: " + node_url(1)));
  EXPECT_TRUE(log.contains("[cloud] relay node: node n3 chosen: "));
  ASSERT_TRUE(wait_until([&] { return registered(); }, 60s));
  EXPECT_EQ(current_relay_node_id(), "n3");
  EXPECT_EQ(connections(), before + 1);  // the dead relay was dialled no more
  EXPECT_EQ(sessions->lock()->slot(Channel::lan).get(), lan);
}

// A first connect that fails its TLS handshake (a relay certificate not trusted yet) is dialled
// again with a back-off, not left with an empty slot; once the relay is trusted it connects.
TEST_F(CloudDialPeer, AFirstConnectThatFailsItsTlsHandshakeIsDialledAgain) {
  auto untrusting = make_dialer(std::nullopt);
  auto trusted = std::make_shared<std::atomic<bool>>(false);
  links->dial_channel = [trusted, untrusting, d = dialer](std::string address, Channel c,
                                                          std::optional<std::string> jwt) {
    (*trusted ? d : untrusting)->dial_channel(std::move(address), c, std::move(jwt));
  };
  registering = true;  // the writer node, n1
  dial_cloud_channel(*links);
  ASSERT_TRUE(wait_until([&] { return log.contains("TLS handshake failed"); }, 60s));
  ASSERT_TRUE(wait_until(
      [&] { return log.contains("[cloud] cloud dial at " + node_url(0) +
                                " did not connect — dialling again in 1000 ms (LAN untouched)"); },
      60s));
  EXPECT_FALSE(socket::has_session(*sessions, Channel::cloud));
  *trusted = true;
  auto conn = fx.wait_ev("connection", 60s);
  ASSERT_TRUE(conn) << trail();
  EXPECT_EQ((*conn)["port"], node_port(0));
  EXPECT_TRUE(wait_until([&] { return socket::has_session(*sessions, Channel::cloud); }, 60s));
}

}  // namespace
}  // namespace sorvane::cloud
