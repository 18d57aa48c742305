// Relay node selection over a fake list fetcher and pinger (no sockets): the decision table of
// timings, registration, list outcomes and the remembered node; the list parser; the texts.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "cloud/node_select.hpp"
#include "util/text.hpp"

namespace sorvane::cloud {
namespace {

using namespace std::chrono_literals;
using Nodes = std::vector<RelayNode>;
using Pings = std::map<std::string, std::vector<std::optional<int>>>;  // url -> ms per ping

RelayNode node(std::string id, std::string url, bool selectable = true, bool writer = false,
               std::optional<std::string> short_name = std::nullopt) {
  return {std::move(id), std::move(url), std::move(short_name), selectable, writer};
}

struct FakeNet {
  std::map<std::string, std::optional<Nodes>> lists;  // base -> answer
  Pings pings;
  std::mutex mu;
  std::map<std::string, int> asks;
  std::map<std::string, int> pinged;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};

  NodeNetwork net() {
    NodeNetwork n;
    n.fetch_node_list = [this](const std::string& base) -> std::optional<Nodes> {
      std::lock_guard lock(mu);
      ++asks[base];
      auto it = lists.find(base);
      return it == lists.end() ? std::nullopt : it->second;
    };
    n.ping_node = [this](const std::string& url) -> std::optional<std::chrono::nanoseconds> {
      int now = ++running;
      for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {}
      std::this_thread::sleep_for(2ms);
      --running;
      std::lock_guard lock(mu);
      int i = pinged[url]++;
      auto it = pings.find(url);
      if (it == pings.end() || it->second.empty()) return std::nullopt;
      auto ms = it->second[std::min<std::size_t>(i, it->second.size() - 1)];
      if (!ms) return std::nullopt;
      return std::chrono::microseconds(*ms * 1000 + 300);  // fractions are dropped
    };
    return n;
  }
};

const std::string E = "https://relay.test";
const Nodes kThree = {node("a", "https://a.test", true, false, "A"), node("b", "https://b.test"),
                      node("c", "https://c.test")};

struct Case {
  std::string name;
  Nodes nodes;
  std::map<std::string, int> ms;  // url -> the time of both pings (absent: no answer)
  std::optional<std::string> remembered;
  bool registering = false;
  SelectionKind kind;
  std::string chosen;
  std::uint64_t ms_v = 0, lead = 0, spread = 0;
  std::string dial;
};

TEST(SelectRelayNode, DecisionTable) {
  const std::vector<Case> cases = {
      {"fastest chosen", kThree, {{"https://a.test", 40}, {"https://b.test", 55}, {"https://c.test", 70}},
       {}, false, SelectionKind::Chosen, "a", 40, 15, 0, "https://a.test"},
      {"spread below floor", kThree, {{"https://a.test", 40}, {"https://b.test", 45}, {"https://c.test", 59}},
       {}, false, SelectionKind::NoChoice, "", 0, 0, 19, E},
      {"remembered kept within margin", kThree,
       {{"https://a.test", 40}, {"https://b.test", 64}, {"https://c.test", 90}}, "b", false,
       SelectionKind::Kept, "b", 64, 0, 0, "https://b.test"},
      {"remembered beaten by more", kThree,
       {{"https://a.test", 40}, {"https://b.test", 66}, {"https://c.test", 90}}, "b", false,
       SelectionKind::Chosen, "a", 40, 26, 0, "https://a.test"},
      {"remembered is fastest", kThree,
       {{"https://a.test", 40}, {"https://b.test", 30}, {"https://c.test", 90}}, "b", false,
       SelectionKind::Kept, "b", 30, 0, 0, "https://b.test"},
      {"only the remembered answers", kThree, {{"https://b.test", 64}}, "b", false,
       SelectionKind::Chosen, "b", 64, 0, 0, "https://b.test"},
      {"close readings with the remembered", kThree,
       {{"https://a.test", 40}, {"https://b.test", 50}, {"https://c.test", 55}}, "b", false,
       SelectionKind::NoChoice, "", 0, 0, 15, E},
      {"remembered not answering is not kept", kThree,
       {{"https://a.test", 40}, {"https://c.test", 90}}, "b", false, SelectionKind::Chosen, "a", 40,
       50, 0, "https://a.test"},
      {"none answered", kThree, {}, {}, false, SelectionKind::NoneAnswered, "", 0, 0, 0, E},
      {"one selectable https node", {node("a", "https://a.test"), node("b", "https://b.test", false),
                                     node("c", "http://c.test")},
       {{"https://a.test", 40}}, {}, false, SelectionKind::FewerThanTwo, "", 0, 0, 0, E},
      {"bare https:// counts as https", {node("a", "https://"), node("b", "https://b.test")},
       {{"https://", 10}, {"https://b.test", 80}}, {}, false, SelectionKind::Chosen, "a", 10, 70, 0,
       "https://"},
      {"registering takes the first https writer even unselectable",
       {node("h", "http://h.test", true, true), node("w1", "https://w1.test", false, true),
        node("w2", "https://w2.test", true, true)},
       {}, {}, true, SelectionKind::RegisterWriter, "w1", 0, 0, 0, "https://w1.test"},
      {"registering with no https writer", {node("h", "http://h.test", true, true), node("b", "https://b.test")},
       {}, {}, true, SelectionKind::RegisterNoWriter, "", 0, 0, 0, E},
      {"empty list registering", {}, {}, {}, true, SelectionKind::RegisterNoWriter, "", 0, 0, 0, E},
      {"empty list", {}, {}, {}, false, SelectionKind::FewerThanTwo, "", 0, 0, 0, E},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNet f;
    f.lists[E] = c.nodes;
    for (const auto& [url, ms] : c.ms) f.pings[url] = {ms, ms};
    auto s = select_relay_node(E, c.remembered, std::nullopt, c.registering, f.net());
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.chosen, c.chosen);
    EXPECT_EQ(s.ms, c.ms_v);
    EXPECT_EQ(s.lead, c.lead);
    EXPECT_EQ(s.spread, c.spread);
    EXPECT_EQ(s.dial_url, c.dial);
    if (!c.chosen.empty()) {
      EXPECT_EQ(s.node_id, c.chosen);
    }
    if (c.registering) {
      EXPECT_TRUE(f.pinged.empty());
    }
  }
}

TEST(SelectRelayNode, PingsTakeTheBetterOfTwoAndRunInBatchesOfEight) {
  FakeNet f;
  Nodes nodes;
  for (int i = 0; i < 20; ++i) {
    std::string url = "https://n" + std::to_string(i) + ".test";
    nodes.push_back(node("n" + std::to_string(i), url));
    f.pings[url] = {200 + i, 200 + i};
  }
  f.pings["https://n7.test"] = {std::nullopt, 90};  // first ping fails
  f.pings["https://n12.test"] = {150, 95};          // second one is better
  f.lists[E] = nodes;
  auto s = select_relay_node(E, std::nullopt, std::nullopt, false, f.net());
  EXPECT_EQ(s.kind, SelectionKind::Chosen);
  EXPECT_EQ(s.chosen, "n7");
  EXPECT_EQ(s.ms, 90u);
  EXPECT_EQ(s.lead, 5u);
  EXPECT_LE(f.peak.load(), 8);
  EXPECT_GE(f.peak.load(), 2);
  for (const auto& n : nodes) EXPECT_EQ(f.pinged[n.url], 2) << n.url;
}

TEST(SelectRelayNode, ListOutcomesAndTheRememberedAddress) {
  {  // Two failed asks: NoAnswer, dialling the endpoint as handed in.
    FakeNet f;
    auto s = select_relay_node("https://Relay.test/", std::nullopt, std::nullopt, false, f.net());
    EXPECT_EQ(s.kind, SelectionKind::NoAnswer);
    EXPECT_EQ(s.dial_url, "https://Relay.test/");
    EXPECT_EQ(s.node_id, std::nullopt);
    EXPECT_EQ(f.asks["https://Relay.test"], 2);
  }
  {  // Only slashes: no endpoint, nothing asked.
    FakeNet f;
    auto s = select_relay_node("///", "a", "https://a.test", false, f.net());
    EXPECT_EQ(s.kind, SelectionKind::NoEndpoint);
    EXPECT_EQ(s.dial_url, "///");
    EXPECT_TRUE(f.asks.empty());
  }
  {  // A remembered address equal to the endpoint is not asked separately.
    FakeNet f;
    f.lists[E] = std::nullopt;
    auto s = select_relay_node(E + "/", "a", "HTTPS://RELAY.TEST//", false, f.net());
    EXPECT_EQ(s.kind, SelectionKind::NoAnswer);
    EXPECT_EQ(f.asks.size(), 1u);
    EXPECT_EQ(f.asks[E], 2);
  }
  {  // The remembered address's list, when it names the remembered id, is used alone.
    FakeNet f;
    f.lists["https://b.test"] = kThree;
    f.pings = {{"https://a.test", {40}}, {"https://b.test", {64}}, {"https://c.test", {90}}};
    auto s = select_relay_node(E, "b", "https://b.test/", false, f.net());
    EXPECT_EQ(s.kind, SelectionKind::Kept);
    EXPECT_EQ(f.asks.count(E), 0u);
  }
  {  // A remembered list without the remembered id: the endpoint's list instead.
    FakeNet f;
    f.lists["https://b.test"] = Nodes{node("x", "https://x.test"), node("y", "https://y.test")};
    f.lists[E] = Nodes{node("a", E, true, false, "A"), node("b", "https://b.test")};
    auto s = select_relay_node(E, "b", "https://b.test", false, f.net());
    EXPECT_EQ(s.kind, SelectionKind::NoneAnswered);
    EXPECT_EQ(f.asks[E], 1);
    // Dialling the endpoint names the published node at that address.
    EXPECT_EQ(s.node_id, "a");
    EXPECT_EQ(s.node_short, "A");
  }
}

// Relays found out of reach are left out as if unpublished (compared without trailing "/" and
// letter case); the one live candidate they leave is still measured and dialled.
TEST(SelectRelayNode, RelaysOutOfReachAreLeftOut) {
  struct OutCase {
    std::string name;
    Nodes nodes;
    std::vector<std::string> unreachable;
    bool registering;
    SelectionKind kind;
    std::string dial;
  };
  const Nodes two = {node("a", "https://a.test"), node("b", "https://b.test")};
  const Nodes writers = {node("a", "https://a.test", true, true), node("b", "https://b.test", true, true)};
  const std::vector<OutCase> cases = {
      {"the fastest is out", kThree, {"HTTPS://A.test/"}, false, SelectionKind::Chosen, "https://b.test"},
      {"one live candidate left", two, {"https://a.test"}, false, SelectionKind::Chosen, "https://b.test"},
      {"every candidate out", two, {"https://a.test", "https://b.test"}, false, SelectionKind::FewerThanTwo, E},
      {"the writer is out", writers, {"https://a.test"}, true, SelectionKind::RegisterWriter, "https://b.test"},
      {"nothing out", two, {}, false, SelectionKind::Chosen, "https://a.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNet f;
    f.lists[E] = c.nodes;
    f.pings = {{"https://a.test", {40}}, {"https://b.test", {65}}, {"https://c.test", {90}}};
    auto s = select_relay_node(E, std::nullopt, std::nullopt, c.registering, f.net(), c.unreachable);
    EXPECT_EQ(s.kind, c.kind) << describe_node_selection(s);
    EXPECT_EQ(s.dial_url, c.dial);
    for (const auto& out : c.unreachable) EXPECT_EQ(f.pinged[util::ascii_lower(out.substr(0, 14))], 0);
  }
  // A remembered relay out of reach is not asked for its list.
  FakeNet f;
  f.lists[E] = kThree;
  f.pings = {{"https://b.test", {40}}, {"https://c.test", {90}}};
  auto s = select_relay_node(E, "a", "https://a.test", false, f.net(), {"https://a.test"});
  EXPECT_EQ(f.asks.count("https://a.test"), 0u);
  EXPECT_EQ(s.kind, SelectionKind::Chosen);
  EXPECT_EQ(s.chosen, "b");
}

TEST(ParseNodeList, EntriesStatusesAndBadBodies) {
  auto nodes = parse_node_list(200, R"({"nodes":[
      {"id":"a","url":"https://a.test//","short":" AB12 ","role":"writer","selectable":false},
      {"id":"b","url":"https://b.test","short":"SEVENCH","role":"Writer","selectable":"no"},
      {"id":7,"url":"https://skip.test"},
      {"id":"c","url":null},
      {"id":"","url":" https://d.test"}]})");
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0], (RelayNode{"a", "https://a.test", "AB12", false, true}));
  EXPECT_EQ((*nodes)[1], (RelayNode{"b", "https://b.test", std::nullopt, true, false}));
  EXPECT_EQ((*nodes)[2], (RelayNode{"", " https://d.test", std::nullopt, true, false}));
  EXPECT_FALSE(is_https_node((*nodes)[2]));

  EXPECT_EQ(parse_node_list(503, R"({"nodes":[{"id":"a","url":"https://a.test"}]})"), Nodes{});
  EXPECT_EQ(parse_node_list(200, R"({"nodes":{}})"), Nodes{});
  EXPECT_EQ(parse_node_list(200, R"([1,2])"), Nodes{});
  EXPECT_EQ(parse_node_list(200, "not json"), std::nullopt);
  EXPECT_EQ(parse_node_list(200, R"({"nodes":[{"id":"a","url":"https://a.test"},{"url":"https://b"}]})"),
            std::nullopt);
  EXPECT_EQ(parse_node_list(200, R"({"nodes":[{"id":"a"}]})"), std::nullopt);
}

TEST(DescribeNodeSelection, TheTextOfEachKind) {
  auto with = [](SelectionKind k, std::string chosen = {}, std::uint64_t ms = 0, std::uint64_t lead = 0,
                 std::uint64_t spread = 0) {
    NodeSelection s;
    s.kind = k;
    s.chosen = std::move(chosen);
    s.ms = ms;
    s.lead = lead;
    s.spread = spread;
    return describe_node_selection(s);
  };
  EXPECT_EQ(with(SelectionKind::NoEndpoint), "node selection skipped: no endpoint configured");
  EXPECT_EQ(with(SelectionKind::FewerThanTwo),
            "node selection skipped: fewer than two selectable nodes published");
  EXPECT_EQ(with(SelectionKind::NoChoice, "", 0, 0, 19),
            "node selection made NO choice: spread 19ms is below the 20ms noise floor — these "
            "readings are not distance");
  EXPECT_EQ(with(SelectionKind::Chosen, "fra-1", 40, 15), "node fra-1 chosen: 40ms, 15ms ahead of the runner-up");
  EXPECT_EQ(with(SelectionKind::Kept, "fra-1", 64), "node fra-1 kept at 64ms: no challenger better by 25ms");
  EXPECT_EQ(with(SelectionKind::NoneAnswered),
            "node selection failed: no published node answered — dialing the endpoint as given");
  EXPECT_EQ(with(SelectionKind::RegisterWriter, "w1"),
            "node w1 chosen because this PC must REGISTER: registration writes seven rows including "
            "the pairing code, and a replica would lose all of them within a minute. Distance was "
            "not measured.");
  EXPECT_EQ(with(SelectionKind::RegisterNoWriter),
            "registration is due and no node claims role:writer — dialing the endpoint as given "
            "(which is what a single-node deployment publishes)");
  EXPECT_EQ(with(SelectionKind::NoAnswer),
            "node selection made NO choice: /api/node/list produced no answer on 2 asks (8s each) — "
            "dialing the endpoint as given; this process stays there until its next redial, so if "
            "this is an autostart the network may simply not have been ready");
}

}  // namespace
}  // namespace sorvane::cloud

namespace sorvane::cloud {
namespace {

TEST(HttpNodeNetwork, AListInClearTextFromAnotherMachineIsNeverAsked) {
  net::HttpClientOptions o;
  o.total_timeout = std::chrono::milliseconds(2500);
  auto net = http_node_network(net::HttpClient::create(o).value());
  auto start = std::chrono::steady_clock::now();
  // A non-routable address: asking it would take the whole time limit.
  EXPECT_EQ(net.fetch_node_list("http://10.255.255.1"), std::nullopt);
  EXPECT_EQ(net.fetch_node_list("HTTP://relay.example"), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace sorvane::cloud
