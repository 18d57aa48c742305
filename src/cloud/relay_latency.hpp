// The relay latency check that the main window asks for: every path of every published node
// (its "url" and its "direct_url") is pinged three times in sequence and summarised as the time
// of the first answer (connect) and the best of the later ones (round trip), in a report whose
// keys keep a fixed order. Also the remembered relay node the cloud dial writes.
//
// Threads: `measure_relay_latency` blocks (one list request and up to 3 pings per path, 2.5 s
// each at most) and runs on a worker that may block; it takes no lock besides the reads of the
// `CloudState` and the remembered node. The remembered node's cells may be read and written from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_store.hpp"
#include "net/http_client.hpp"
#include "util/json.hpp"

namespace sorvane::cloud {

inline constexpr std::chrono::milliseconds kRelayRequestTimeout{2500};
inline constexpr long kLatencyIdleConnections = 4;
inline constexpr int kPingsPerPath = 3;

// The remembered relay node: three cells, each replaced under its own mutex, empty at start.
void remember_relay_node(std::optional<std::string> node_id, std::optional<std::string> short_name,
                         std::optional<std::string> dial_url);
// The short name, only while a node id is remembered too and neither is blank.
std::optional<std::string> current_relay_node_short();
std::optional<std::string> current_relay_node_id();
std::optional<std::string> current_relay_dial_url();

enum class PathKind { published, alternate };
std::string_view path_kind_text(PathKind kind);

struct NodePath {
  std::string url;
  PathKind kind = PathKind::published;
  friend bool operator==(const NodePath&, const NodePath&) = default;
};
struct NodePaths {
  std::string id;
  std::vector<NodePath> paths;
  std::optional<std::string> short_name;
  friend bool operator==(const NodePaths&, const NodePaths&) = default;
};
struct PathProbe {
  PathKind kind = PathKind::published;
  std::optional<std::uint64_t> connect_ms;
  std::optional<std::uint64_t> rtt_ms;
  friend bool operator==(const PathProbe&, const PathProbe&) = default;
};
struct NodeLatency {
  std::optional<std::string> short_name;
  bool selected = false;
  std::vector<PathProbe> paths;
  friend bool operator==(const NodeLatency&, const NodeLatency&) = default;
};

std::vector<NodePaths> parse_node_paths(const util::Json& body);
// connect = the first answered sample, rtt = the smallest of the later answered ones.
PathProbe summarize_probe_samples(PathKind kind,
                                  const std::vector<std::optional<std::uint64_t>>& samples);
// Whole milliseconds until the body of a 2xx answer to url + "/api/node/ping" was read.
std::optional<std::uint64_t> time_ping(net::HttpClient& client, const std::string& url);
std::vector<NodePaths> fetch_node_paths(net::HttpClient& client, const std::string& base);
std::vector<NodeLatency> measure_relay_nodes(net::HttpClient& client, std::string_view endpoint,
                                             const std::optional<std::string>& selected);

// {"nodes":[{"short":…,"selected":…,"paths":[{"kind":…,"connect_ms":…,"rtt_ms":…}]}]}
std::string serialize_latency_report(const std::vector<NodeLatency>& rows);

// The body of the command `relay_latency_check` (long-running): the rows for the stored endpoint,
// the node in use marked. `ca_file` replaces the system's authorities (a development build's
// test authorities, tests).
std::vector<NodeLatency> measure_relay_latency(
    const CloudState& state, const std::optional<std::filesystem::path>& ca_file = std::nullopt);
// The command's answer: the report as a JSON value (keys in their fixed order).
util::OrderedJson relay_latency_check(const CloudState& state,
                                      const std::optional<std::filesystem::path>& ca_file = std::nullopt);

}  // namespace sorvane::cloud
