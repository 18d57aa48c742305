// Which address the cloud channel dials: the relay nodes that the cloud service publishes at
// "/api/node/list" under the endpoint, pinged in batches of 8, give a `NodeSelection` with the
// reason for it (a fast node, the node in use when still about as good, the writer node while
// this PC must register, or the endpoint unchanged whenever no sound choice can be made).
// Nothing is kept between calls.
//
// Threads: `select_relay_node` runs on the cloud dial thread and blocks for the network work
// (at most 3 list requests and about 5 s per batch); the pings of one batch run on one thread
// per node. No lock is taken here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.hpp"

namespace sorvane::cloud {

inline constexpr std::chrono::seconds kNodeListTimeout{8};
inline constexpr int kNodeListAsks = 2;
inline constexpr int kPingsPerNode = 2;
inline constexpr std::size_t kPingBatch = 8;
inline constexpr std::uint64_t NOISE_FLOOR_MS = 20;
inline constexpr std::uint64_t KEEP_MARGIN_MS = 25;

struct RelayNode {
  std::string id;
  std::string url;  // without trailing "/"
  std::optional<std::string> short_name;
  bool selectable = true;
  bool writer = false;
  friend bool operator==(const RelayNode&, const RelayNode&) = default;
};

// At least 8 characters and beginning with "https://".
bool is_https_node(const RelayNode& node);

enum class SelectionKind {
  NoEndpoint,
  FewerThanTwo,
  NoChoice,
  Chosen,
  Kept,
  NoneAnswered,
  RegisterWriter,
  RegisterNoWriter,
  NoAnswer,
};

struct NodeSelection {
  SelectionKind kind = SelectionKind::NoEndpoint;
  std::string chosen;       // the node id of Chosen, Kept, RegisterWriter
  std::uint64_t ms = 0;     // Chosen, Kept
  std::uint64_t lead = 0;   // Chosen
  std::uint64_t spread = 0; // NoChoice
  std::string dial_url;
  std::optional<std::string> node_id;
  std::optional<std::string> node_short;
  friend bool operator==(const NodeSelection&, const NodeSelection&) = default;
};

std::string describe_node_selection(const NodeSelection& selection);

// What the selection asks of the network (tests give fakes). `fetch_node_list` answers none for
// no answer; `ping_node` answers the time until the body of a 2xx answer was read, or none.
struct NodeNetwork {
  std::function<std::optional<std::vector<RelayNode>>(const std::string& base)> fetch_node_list;
  std::function<std::optional<std::chrono::nanoseconds>(const std::string& url)> ping_node;
};

// The list from one answer: a status outside 2xx gives no nodes; a body that is not JSON gives
// none (no answer); "nodes" not an array gives no nodes; an entry lacking "id" or "url" gives
// none; an entry whose "id" or "url" is not a text is skipped.
std::optional<std::vector<RelayNode>> parse_node_list(long status, std::string_view body);

// Over a real client (2.5 s per request, no reuse). A base address that would fetch the list in
// clear text from another machine is not asked (no answer): such a list could be forged, and it
// decides where the Cloud Key goes.
NodeNetwork http_node_network(std::shared_ptr<net::HttpClient> client);

// id and short of the first node whose url (without trailing "/") equals the trimmed endpoint,
// ignoring ASCII letter case.
std::pair<std::optional<std::string>, std::optional<std::string>> node_for_endpoint(
    std::string_view endpoint, const std::vector<RelayNode>& nodes);

// Both pings of one node, one after the other: the better whole milliseconds, or none.
std::optional<std::uint64_t> probe_node(const NodeNetwork& net, const RelayNode& node);
// One thread per node of the batch; the answered ones appended in the batch's order.
void probe_nodes_scoped(const NodeNetwork& net, const std::vector<RelayNode>& batch,
                        std::vector<std::pair<RelayNode, std::uint64_t>>& results);

// `unreachable`: relay addresses found out of reach (compared without trailing "/", ignoring
// ASCII letter case); they are left out of the list as if unpublished, and the one live
// candidate that they leave is still measured and dialled.
NodeSelection select_relay_node(std::string_view endpoint,
                                const std::optional<std::string>& remembered_id,
                                const std::optional<std::string>& remembered_address,
                                bool registration_due, const NodeNetwork& net,
                                const std::vector<std::string>& unreachable = {});
NodeSelection select_relay_node(std::string_view endpoint,
                                const std::optional<std::string>& remembered_id,
                                const std::optional<std::string>& remembered_address,
                                bool registration_due, std::shared_ptr<net::HttpClient> client,
                                const std::vector<std::string>& unreachable = {});

}  // namespace sorvane::cloud
