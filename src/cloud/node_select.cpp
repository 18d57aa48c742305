/*
 * Picks the address the cloud channel dials. It fetches the published node list, from the
 * remembered relay's address when that still lists the remembered node or else from the endpoint,
 * and drops relays known to be out of reach. While registration is due it takes the first HTTPS
 * writer. Otherwise it pings the selectable HTTPS nodes in batches and takes the fastest, or keeps
 * the remembered node when it is close enough. Every outcome that makes no sound choice dials the
 * endpoint as given, built by `endpoint_selection`; a node pick is built by `node_selection`.
 */
#include "cloud/node_select.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "socket/session.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace sorvane::cloud {

namespace {

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The "short" member, trimmed; none when it is absent, not a string, blank after trimming, or
// longer than six scalars.
std::optional<std::string> short_of(const util::Json& entry) {
  auto it = entry.find("short");
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  std::string_view s = util::trim_unicode(it->get_ref<const std::string&>());
  if (s.empty() || util::count_scalars(s) > 6) return std::nullopt;
  return std::string(s);
}

// Truncates to whole milliseconds (1'999'999 ns gives 1); a zero or negative duration gives 0
// rather than wrapping the unsigned value.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

// `dial_url` is the endpoint exactly as passed, untrimmed; the node id and short are filled only
// when a list is given and one of its urls matches the endpoint.
NodeSelection endpoint_selection(SelectionKind kind, std::string_view endpoint,
                                 const std::vector<RelayNode>* nodes) {
  NodeSelection s;
  s.kind = kind;
  s.dial_url = std::string(endpoint);
  if (nodes != nullptr) std::tie(s.node_id, s.node_short) = node_for_endpoint(endpoint, *nodes);
  return s;
}

// `chosen` and `node_id` both carry the node's id, and the node's own url becomes the dial
// address.
NodeSelection node_selection(SelectionKind kind, const RelayNode& node) {
  NodeSelection s;
  s.kind = kind;
  s.chosen = node.id;
  s.dial_url = node.url;
  s.node_id = node.id;
  s.node_short = node.short_name;
  return s;
}

}  // namespace

bool is_https_node(const RelayNode& node) {
  return node.url.size() >= 8 && util::starts_with(node.url, "https://");
}

std::string describe_node_selection(const NodeSelection& s) {
  switch (s.kind) {
    case SelectionKind::NoEndpoint: return "node selection skipped: no endpoint configured";
    case SelectionKind::FewerThanTwo:
      return "node selection skipped: fewer than two selectable nodes published";
    case SelectionKind::NoChoice:
      return fmt::format(
          "node selection made NO choice: spread {}ms is below the {}ms noise floor — these "
          "readings are not distance",
          s.spread, NOISE_FLOOR_MS);
    case SelectionKind::Chosen:
      return fmt::format("node {} chosen: {}ms, {}ms ahead of the runner-up", s.chosen, s.ms, s.lead);
    case SelectionKind::Kept:
      return fmt::format("node {} kept at {}ms: no challenger better by {}ms", s.chosen, s.ms,
                         KEEP_MARGIN_MS);
    case SelectionKind::NoneAnswered:
      return "node selection failed: no published node answered — dialing the endpoint as given";
    case SelectionKind::RegisterWriter:
      return fmt::format(
          "node {} chosen because this PC must REGISTER: registration writes seven rows "
          "including the pairing code, and a replica would lose all of them within a minute. "
          "Distance was not measured.",
          s.chosen);
    case SelectionKind::RegisterNoWriter:
      return "registration is due and no node claims role:writer — dialing the endpoint as given "
             "(which is what a single-node deployment publishes)";
    case SelectionKind::NoAnswer:
      return fmt::format(
          "node selection made NO choice: /api/node/list produced no answer on {} asks ({}s "
          "each) — dialing the endpoint as given; this process stays there until its next "
          "redial, so if this is an autostart the network may simply not have been ready",
          kNodeListAsks, kNodeListTimeout.count());
  }
  // Reached only for a value outside the listed kinds.
  return {};
}

// A non-2xx status is an answer with no nodes, so the asking loop in `select_relay_node` stops;
// unparsable JSON or a malformed entry is no answer, so it asks again. One entry without "id" or
// "url" spoils the whole list, while a non-text id or url only skips that entry.
std::optional<std::vector<RelayNode>> parse_node_list(long status, std::string_view body) {
  if (status < 200 || status > 299) return std::vector<RelayNode>{};
  // Parsed with exceptions off; bad text comes back discarded instead of throwing.
  util::Json doc = util::Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  std::vector<RelayNode> nodes;
  if (!doc.is_object()) return nodes;
  auto list = doc.find("nodes");
  if (list == doc.end() || !list->is_array()) return nodes;
  for (const auto& entry : *list) {
    if (!entry.is_object() || !entry.contains("id") || !entry.contains("url")) return std::nullopt;
    const auto& id = entry["id"];
    const auto& url = entry["url"];
    if (!id.is_string() || !url.is_string()) continue;
    RelayNode n;
    n.id = id.get<std::string>();
    n.url = std::string(trim_slashes(url.get_ref<const std::string&>()));
    n.short_name = short_of(entry);
    auto sel = entry.find("selectable");
    // Only an explicit boolean false makes a node unselectable; a missing or non-boolean value
    // leaves it selectable.
    n.selectable = sel == entry.end() || !sel->is_boolean() || sel->get<bool>();
    auto role = entry.find("role");
    // Writer only for the exact string "writer"; any other role, or none, is not.
    n.writer = role != entry.end() && role->is_string() && role->get_ref<const std::string&>() == "writer";
    nodes.push_back(std::move(n));
  }
  return nodes;
}

// List requests get their own client with `kNodeListTimeout`; if that client cannot be made, they
// share the given client and its timeout. Pings always use the given client.
NodeNetwork http_node_network(std::shared_ptr<net::HttpClient> client) {
  net::HttpClientOptions list_options = client->options();
  list_options.total_timeout = kNodeListTimeout;
  auto made = net::HttpClient::create(list_options);
  std::shared_ptr<net::HttpClient> lists = made.is_ok() ? made.value() : client;
  NodeNetwork net;
  net.fetch_node_list = [lists](const std::string& base) -> std::optional<std::vector<RelayNode>> {
    if (socket::plain_text_to_remote_host(base)) return std::nullopt;
    auto r = lists->get(base + "/api/node/list");
    if (r.is_err()) return std::nullopt;
    return parse_node_list(r.value().status, r.value().body);
  };
  // A transport error and a non-2xx status both count as no answer; the measured time is the
  // client's `elapsed`.
  net.ping_node = [client](const std::string& url) -> std::optional<std::chrono::nanoseconds> {
    auto r = client->get(url + "/api/node/ping");
    if (r.is_err() || r.value().status < 200 || r.value().status > 299) return std::nullopt;
    return r.value().elapsed;
  };
  return net;
}

std::pair<std::optional<std::string>, std::optional<std::string>> node_for_endpoint(
    std::string_view endpoint, const std::vector<RelayNode>& nodes) {
  // The endpoint is trimmed of Unicode whitespace and then of trailing slashes; node urls only of
  // trailing slashes.
  std::string_view want = trim_slashes(util::trim_unicode(endpoint));
  for (const auto& n : nodes) {
    if (util::iequals_ascii(trim_slashes(n.url), want)) return {n.id, n.short_name};
  }
  return {std::nullopt, std::nullopt};
}

// Runs `kPingsPerNode` pings in sequence and keeps the smallest whole-millisecond time; the node
// is none only when every ping fails.
std::optional<std::uint64_t> probe_node(const NodeNetwork& net, const RelayNode& node) {
  std::optional<std::uint64_t> best;
  for (int i = 0; i < kPingsPerNode; ++i) {
    auto t = net.ping_node(node.url);
    if (!t) continue;
    std::uint64_t ms = whole_ms(*t);
    if (!best || ms < *best) best = ms;
  }
  return best;
}

// Each thread writes only its own slot of `times`, so no lock is needed. The captured references
// stay valid because every thread is joined before the function returns. Results are appended in
// batch order, whichever thread finishes first.
void probe_nodes_scoped(const NodeNetwork& net, const std::vector<RelayNode>& batch,
                        std::vector<std::pair<RelayNode, std::uint64_t>>& results) {
  std::vector<std::optional<std::uint64_t>> times(batch.size());
  std::vector<std::thread> threads;
  threads.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    try {
      threads.push_back(util::spawn_named("sorvane-relay-ping",
                                          [&net, &batch, &times, i] { times[i] = probe_node(net, batch[i]); }));
    } catch (const std::system_error&) {
      // Pings run on the calling thread, one node after another, when no thread can be spawned.
      times[i] = probe_node(net, batch[i]);  // no thread to be had: ping it here
    }
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (times[i]) results.emplace_back(batch[i], *times[i]);
  }
}

NodeSelection select_relay_node(std::string_view endpoint,
                                const std::optional<std::string>& remembered_id,
                                const std::optional<std::string>& remembered_address,
                                bool registration_due, const NodeNetwork& net,
                                const std::vector<std::string>& unreachable) {
  std::string_view base = trim_slashes(endpoint);
  if (base.empty()) return endpoint_selection(SelectionKind::NoEndpoint, endpoint, nullptr);
  auto out_of_reach = [&](std::string_view url) {
    return std::any_of(unreachable.begin(), unreachable.end(), [&](const std::string& u) {
      return util::iequals_ascii(trim_slashes(u), trim_slashes(url));
    });
  };

  std::optional<std::vector<RelayNode>> list;
  // The remembered address is asked only when both id and address are known, it is not out of
  // reach, and it differs from the endpoint. Its list counts only if it still publishes the
  // remembered id; otherwise the endpoint is asked.
  if (remembered_id && remembered_address && !out_of_reach(*remembered_address)) {
    std::string_view addr = trim_slashes(*remembered_address);
    if (!util::iequals_ascii(addr, base)) {
      auto there = net.fetch_node_list(std::string(addr));
      if (there && std::any_of(there->begin(), there->end(),
                               [&](const RelayNode& n) { return n.id == *remembered_id; })) {
        list = std::move(there);
      }
    }
  }
  // At most `kNodeListAsks` asks; the first answer ends the loop, even an empty list from a
  // non-2xx status.
  for (int ask = 0; !list && ask < kNodeListAsks; ++ask) list = net.fetch_node_list(std::string(base));
  if (!list) return endpoint_selection(SelectionKind::NoAnswer, endpoint, nullptr);
  std::size_t published = list->size();
  std::erase_if(*list, [&](const RelayNode& n) { return out_of_reach(n.url); });
  // Tells whether the unreachable filter removed anything; the single-candidate rule below depends
  // on it.
  const bool left_out = list->size() != published;
  const auto& nodes = *list;

  // The first HTTPS writer in list order wins, whether or not it is selectable, and it is never
  // pinged.
  if (registration_due) {
    for (const auto& n : nodes) {
      if (n.writer && is_https_node(n)) return node_selection(SelectionKind::RegisterWriter, n);
    }
    return endpoint_selection(SelectionKind::RegisterNoWriter, endpoint, &nodes);
  }

  std::vector<RelayNode> candidates;
  for (const auto& n : nodes) {
    if (n.selectable && is_https_node(n)) candidates.push_back(n);
  }
  // One live candidate left beside relays out of reach is the best live relay, when it answers.
  if (candidates.empty() || (candidates.size() < 2 && !left_out)) {
    return endpoint_selection(SelectionKind::FewerThanTwo, endpoint, &nodes);
  }

  std::vector<std::pair<RelayNode, std::uint64_t>> answered;
  // Batches of `kPingBatch` run one after another: 19 candidates ping as 0–7, then 8–15, then
  // 16–18.
  for (std::size_t at = 0; at < candidates.size(); at += kPingBatch) {
    std::vector<RelayNode> batch(candidates.begin() + static_cast<std::ptrdiff_t>(at),
                                 candidates.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(at + kPingBatch, candidates.size())));
    probe_nodes_scoped(net, batch, answered);
  }
  if (answered.empty()) return endpoint_selection(SelectionKind::NoneAnswered, endpoint, &nodes);
  // A lone answer is chosen outright with `lead` 0, and no noise-floor test applies.
  if (answered.size() == 1) {
    NodeSelection s = node_selection(SelectionKind::Chosen, answered[0].first);
    s.ms = answered[0].second;
    return s;
  }
  // The stable sort keeps list order among equal times, so the earlier-published node wins a tie.
  std::stable_sort(answered.begin(), answered.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::uint64_t fastest = answered.front().second;
  // Spread is slowest minus fastest: times of 40 and 55 ms give 15, below the 20 ms floor, so no
  // choice is made.
  std::uint64_t spread = answered.back().second - fastest;
  if (spread < NOISE_FLOOR_MS) {
    NodeSelection s = endpoint_selection(SelectionKind::NoChoice, endpoint, &nodes);
    s.spread = spread;
    return s;
  }
  if (remembered_id) {
    for (const auto& [node, ms] : answered) {
      if (node.id != *remembered_id) continue;
      // Keeps the remembered node when it is within KEEP_MARGIN_MS of the fastest. With a fastest
      // of 40, a remembered 60 is kept (65 >= 60) and a remembered 70 is not. An unanswered
      // remembered node falls through to the fastest.
      if (fastest + KEEP_MARGIN_MS >= ms) {
        NodeSelection s = node_selection(SelectionKind::Kept, node);
        s.ms = ms;
        return s;
      }
      break;
    }
  }
  NodeSelection s = node_selection(SelectionKind::Chosen, answered.front().first);
  s.ms = fastest;
  // At least two nodes answered here, so the runner-up exists.
  s.lead = answered[1].second - fastest;
  return s;
}

NodeSelection select_relay_node(std::string_view endpoint,
                                const std::optional<std::string>& remembered_id,
                                const std::optional<std::string>& remembered_address,
                                bool registration_due, std::shared_ptr<net::HttpClient> client,
                                const std::vector<std::string>& unreachable) {
  // Builds a fresh HTTP-backed network for every call.
  return select_relay_node(endpoint, remembered_id, remembered_address, registration_due,
                           http_node_network(std::move(client)), unreachable);
}

}  // namespace sorvane::cloud
