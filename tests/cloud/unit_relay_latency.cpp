// The latency check's pure parts: the paths of the published list, the summary of three samples,
// the report's exact bytes; and the remembered relay node's answers.
#include <gtest/gtest.h>

#include "cloud/relay_latency.hpp"

namespace sorvane::cloud {
namespace {

using Json = nlohmann::json;

TEST(ParseNodePaths, PublishedAndAlternatePaths) {
  auto parsed = parse_node_paths(Json::parse(R"({"nodes":[
      {"id":" a ","url":"https://a","direct_url":"https://A/","short":"AAA"},
      {"id":"b","url":"https://","direct_url":"https://b-direct.test"},
      {"id":"c","url":"https://c.test/","direct_url":"https://c2.test","short":"LONGER7"},
      {"id":"d","url":"http://d.test","direct_url":"ftp://d.test"},
      {"id":"  ","url":"https://blank-id.test"},
      {"url":"https://no-id.test"},
      {"id":"e","url":"  https://e.test//  "},
      7]})"));
  std::vector<NodePaths> want = {
      {"a", {{"https://a", PathKind::published}}, "AAA"},
      {"b", {{"https://b-direct.test", PathKind::alternate}}, std::nullopt},
      {"c", {{"https://c.test", PathKind::published}, {"https://c2.test", PathKind::alternate}},
       std::nullopt},
      {"e", {{"https://e.test", PathKind::published}}, std::nullopt},
  };
  EXPECT_EQ(parsed, want);
  EXPECT_TRUE(parse_node_paths(Json::parse(R"({"nodes":{}})")).empty());
  EXPECT_TRUE(parse_node_paths(Json::parse(R"([])")).empty());
}

TEST(SummarizeProbeSamples, ConnectIsTheFirstAnswerRttTheBestOfTheRest) {
  struct Case {
    std::vector<std::optional<std::uint64_t>> samples;
    std::optional<std::uint64_t> connect, rtt;
  };
  const std::vector<Case> cases = {
      {{std::nullopt, std::nullopt, std::nullopt}, std::nullopt, std::nullopt},
      {{std::nullopt, 30, std::nullopt}, 30, std::nullopt},
      {{std::nullopt, 30, 12}, 30, 12},
      {{50, 20, 25}, 50, 20},
      {{50, std::nullopt, 60}, 50, 60},
      {{5, 9, 7}, 5, 7},
  };
  for (const auto& c : cases) {
    auto p = summarize_probe_samples(PathKind::alternate, c.samples);
    EXPECT_EQ(p.kind, PathKind::alternate);
    EXPECT_EQ(p.connect_ms, c.connect);
    EXPECT_EQ(p.rtt_ms, c.rtt);
  }
}

TEST(LatencyReport, ExactBytes) {
  std::vector<NodeLatency> rows = {
      {"FRA", true, {{PathKind::published, 41, 12}, {PathKind::alternate, std::nullopt, std::nullopt}}},
      {std::nullopt, false, {{PathKind::published, 7, std::nullopt}}},
  };
  EXPECT_EQ(serialize_latency_report(rows),
            R"({"nodes":[{"short":"FRA","selected":true,"paths":[{"kind":"published","connect_ms":41,"rtt_ms":12},)"
            R"({"kind":"alternate","connect_ms":null,"rtt_ms":null}]},)"
            R"({"short":null,"selected":false,"paths":[{"kind":"published","connect_ms":7,"rtt_ms":null}]}]})");
  EXPECT_EQ(serialize_latency_report({}), R"({"nodes":[]})");
}

TEST(RememberedRelayNode, ShortNameOnlyWithANodeId) {
  remember_relay_node("fra-1", "FRA", "https://fra.test");
  EXPECT_EQ(current_relay_node_id(), "fra-1");
  EXPECT_EQ(current_relay_node_short(), "FRA");
  EXPECT_EQ(current_relay_dial_url(), "https://fra.test");
  remember_relay_node(std::nullopt, "FRA", "https://relay.test/");
  EXPECT_EQ(current_relay_node_id(), std::nullopt);
  EXPECT_EQ(current_relay_node_short(), std::nullopt);
  remember_relay_node(" ", " ", "https://relay.test/");
  EXPECT_EQ(current_relay_node_id(), std::nullopt);
  EXPECT_EQ(current_relay_node_short(), std::nullopt);
  remember_relay_node(std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace
}  // namespace sorvane::cloud
