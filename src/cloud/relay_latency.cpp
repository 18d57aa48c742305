#include "cloud/relay_latency.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "cloud/relay_failover.hpp"
#include "forensic/forensic_log.hpp"
#include "util/text.hpp"

namespace sorvane::cloud {

namespace {

struct TextCell {
  std::mutex mu;
  std::optional<std::string> value;
  void set(std::optional<std::string> v) {
    std::lock_guard lock(mu);
    value = std::move(v);
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mu);
    return value;
  }
};

TextCell& node_id_cell() {
  static TextCell c;
  return c;
}
TextCell& short_cell() {
  static TextCell c;
  return c;
}
TextCell& dial_url_cell() {
  static TextCell c;
  return c;
}

std::optional<std::string> not_blank(std::optional<std::string> v) {
  if (!v || util::trim_unicode(*v).empty()) return std::nullopt;
  return v;
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Trimmed of white space and trailing "/"; kept when longer than 8 characters and https.
std::optional<std::string> path_of(const util::Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  std::string_view s = trim_slashes(util::trim_unicode(it->get_ref<const std::string&>()));
  if (s.size() <= 8 || !util::starts_with(s, "https://")) return std::nullopt;
  return std::string(s);
}

util::OrderedJson opt_json(const std::optional<std::uint64_t>& v) {
  return v ? util::OrderedJson(*v) : util::OrderedJson(nullptr);
}

util::OrderedJson latency_report_json(const std::vector<NodeLatency>& rows) {
  util::OrderedJson nodes = util::OrderedJson::array();
  for (const auto& row : rows) {
    util::OrderedJson paths = util::OrderedJson::array();
    for (const auto& p : row.paths) {
      util::OrderedJson j = util::OrderedJson::object();
      j["kind"] = path_kind_text(p.kind);
      j["connect_ms"] = opt_json(p.connect_ms);
      j["rtt_ms"] = opt_json(p.rtt_ms);
      paths.push_back(std::move(j));
    }
    util::OrderedJson n = util::OrderedJson::object();
    n["short"] = row.short_name ? util::OrderedJson(*row.short_name) : util::OrderedJson(nullptr);
    n["selected"] = row.selected;
    n["paths"] = std::move(paths);
    nodes.push_back(std::move(n));
  }
  util::OrderedJson report = util::OrderedJson::object();
  report["nodes"] = std::move(nodes);
  return report;
}

}  // namespace

void remember_relay_node(std::optional<std::string> node_id, std::optional<std::string> short_name,
                         std::optional<std::string> dial_url) {
  node_id_cell().set(std::move(node_id));
  short_cell().set(std::move(short_name));
  dial_url_cell().set(std::move(dial_url));
}

std::optional<std::string> current_relay_node_short() {
  if (!current_relay_node_id()) return std::nullopt;
  return not_blank(short_cell().get());
}

std::optional<std::string> current_relay_node_id() { return not_blank(node_id_cell().get()); }

std::optional<std::string> current_relay_dial_url() { return dial_url_cell().get(); }

std::string_view path_kind_text(PathKind kind) {
  return kind == PathKind::published ? "published" : "alternate";
}

std::vector<NodePaths> parse_node_paths(const util::Json& body) {
  std::vector<NodePaths> out;
  if (!body.is_object()) return out;
  auto list = body.find("nodes");
  if (list == body.end() || !list->is_array()) return out;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) continue;
    std::string_view trimmed = util::trim_unicode(id->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    NodePaths n;
    n.id = std::string(trimmed);
    if (auto url = path_of(entry, "url")) n.paths.push_back({*url, PathKind::published});
    if (auto direct = path_of(entry, "direct_url")) {
      bool known = std::any_of(n.paths.begin(), n.paths.end(),
                               [&](const NodePath& p) { return util::iequals_ascii(p.url, *direct); });
      if (!known) n.paths.push_back({*direct, PathKind::alternate});
    }
    if (n.paths.empty()) continue;
    auto s = entry.find("short");
    if (s != entry.end() && s->is_string()) {
      std::string_view t = util::trim_unicode(s->get_ref<const std::string&>());
      if (!t.empty() && util::count_scalars(t) <= 6) n.short_name = std::string(t);
    }
    out.push_back(std::move(n));
  }
  return out;
}

PathProbe summarize_probe_samples(PathKind kind,
                                  const std::vector<std::optional<std::uint64_t>>& samples) {
  PathProbe p;
  p.kind = kind;
  for (const auto& s : samples) {
    if (!s) continue;
    if (!p.connect_ms) {
      p.connect_ms = *s;
    } else if (!p.rtt_ms || *s < *p.rtt_ms) {
      p.rtt_ms = *s;
    }
  }
  return p;
}

std::optional<std::uint64_t> time_ping(net::HttpClient& client, const std::string& url) {
  auto r = client.get(url + "/api/node/ping");
  if (r.is_err() || r.value().status < 200 || r.value().status > 299) return std::nullopt;
  auto ns = r.value().elapsed.count();
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns / 1'000'000);
}

std::vector<NodePaths> fetch_node_paths(net::HttpClient& client, const std::string& base) {
  auto r = client.get(base + "/api/node/list");
  if (r.is_err()) return {};
  util::Json doc = util::Json::parse(r.value().body, nullptr, false);
  if (doc.is_discarded()) return {};
  return parse_node_paths(doc);  // the status is not looked at
}

std::vector<NodeLatency> measure_relay_nodes(net::HttpClient& client, std::string_view endpoint,
                                             const std::optional<std::string>& selected) {
  std::string_view base = trim_slashes(util::trim_unicode(endpoint));
  if (base.empty()) return {};
  std::vector<NodeLatency> rows;
  for (const auto& node : fetch_node_paths(client, std::string(base))) {
    NodeLatency row;
    row.short_name = node.short_name;
    row.selected = selected && *selected == node.id;
    for (const auto& path : node.paths) {
      std::vector<std::optional<std::uint64_t>> samples;
      for (int i = 0; i < kPingsPerPath; ++i) samples.push_back(time_ping(client, path.url));
      row.paths.push_back(summarize_probe_samples(path.kind, samples));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string serialize_latency_report(const std::vector<NodeLatency>& rows) {
  return latency_report_json(rows).dump();
}

std::vector<NodeLatency> measure_relay_latency(const CloudState& state,
                                               const std::optional<std::filesystem::path>& ca_file) {
  std::string endpoint = cloud_config_snapshot(state).endpoint;
  // A node of another endpoint's list is never marked as the one in use.
  auto selected = relay_memory_belongs_to(endpoint) ? current_relay_node_id() : std::nullopt;
  net::HttpClientOptions o;
  o.total_timeout = kRelayRequestTimeout;
  o.reuse_connections = true;
  o.max_idle_connections = kLatencyIdleConnections;
  o.ca_file = ca_file;
  auto client = net::HttpClient::create(o);
  std::vector<NodeLatency> rows;
  if (client.is_ok()) rows = measure_relay_nodes(*client.value(), endpoint, selected);
  forensic::forensic_tagged("relay", fmt::format("latency check: {} node(s)", rows.size()));
  return rows;
}

util::OrderedJson relay_latency_check(const CloudState& state,
                                      const std::optional<std::filesystem::path>& ca_file) {
  return latency_report_json(measure_relay_latency(state, ca_file));
}

}  // namespace sorvane::cloud
