// What the pages see of the Cloud Key: the `CloudStatus` record, the event
// "sorvane://cloud-state" that carries it, the commands `cloud_status`, `cloud_save_key` and
// `cloud_clear_key`, and the two steps every key change goes through (`store_cloud_key`,
// `publish_cloud_status`). `CloudLinks` is what this code needs of the rest of the program.
//
// Threads: the commands run on whichever thread the command bridge gives them; `store_cloud_key`
// also on the sign-in worker; `emit_cloud_state` also on the thread the sessions' emit hook starts
// when the cloud channel's registered flag changes. The `CloudState`
// mutex is released before anything takes the `Sessions` lock (registered flag, emptying the
// cloud slot, the dial): the two are never held together.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/cloud_store.hpp"
#include "cloud/node_select.hpp"
#include "socket/channel.hpp"
#include "socket/connect_config.hpp"
#include "socket/sessions.hpp"
#include "util/json.hpp"

namespace sorvane::cloud {

inline constexpr std::string_view kCloudStateEvent = "sorvane://cloud-state";
// How long a relay may stay out of reach before the cloud channel is dialled elsewhere: longer
// than a relay's restart, well under the minute a user would wait.
inline constexpr std::chrono::seconds kRelayFailoverAfter{15};
// Two failed dials of one relay further apart than this belong to two outages. It is longer than
// the longest wait for a retry (30 s) and a whole dial after it (node lists, pings, connecting),
// so only a failure that an ended outage left behind (the user went offline, the key stopped
// being dialable) falls out of the outage in progress.
inline constexpr std::chrono::seconds kRelayOutageGap{120};

// The program's wiring of the cloud code (held as managed state; tests build their own).
struct CloudLinks {
  std::shared_ptr<CloudState> state;
  // The registry whose cloud slot the status reads and the refusal and sign-out empty; none
  // reads as "not registered" and empties nothing.
  std::shared_ptr<socket::Sessions> sessions;
  // Dials a channel that has no session (the cloud one through the cloud dial).
  std::function<void(socket::Channel)> ensure_dialed;
  // Delivers an event to the pages.
  socket::EmitHook emit_to_pages;
  // Seconds since 1970 (the wall clock when empty).
  std::function<std::int64_t()> now;
  // Dials a channel at an address with an optional Cloud Key (the channel dialer); none dials
  // nothing.
  std::function<void(std::string address, socket::Channel, std::optional<std::string> jwt)>
      dial_channel;
  // Whether the cloud channel must register (its credentials hold no token); the user's
  // credentials file when empty.
  std::function<bool()> registration_due;
  // Replaces the system's certificate authorities for the relay requests (a development build's
  // test authorities, tests).
  std::optional<std::filesystem::path> ca_file;
  // What the relay selection asks of the network; a real client when empty (tests give fakes).
  std::function<NodeNetwork()> relay_network;
  // See kRelayFailoverAfter and kRelayOutageGap (tests shorten them).
  std::chrono::milliseconds relay_failover_after = kRelayFailoverAfter;
  std::chrono::milliseconds relay_outage_gap = kRelayOutageGap;

  std::int64_t now_seconds() const { return now ? now() : now_epoch_seconds(); }
};

struct CloudStatus {
  std::string endpoint;
  bool key_set = false;
  std::optional<std::string> key_head;
  std::optional<std::string> plan;
  std::optional<std::string> subject;
  std::optional<std::int64_t> expires_at;
  std::string readiness;
  std::optional<std::string> auth_error;
  friend bool operator==(const CloudStatus&, const CloudStatus&) = default;
};

// The command answer: the eight keys in their fixed order, absent values as null.
util::OrderedJson cloud_status_json(const CloudStatus& status);
// The event payload: the same members in alphabetical order.
util::Json cloud_status_event(const CloudStatus& status);

// Claims of the key, the readiness at now (ready in place of key_expired while the cloud channel
// is registered). A rejection the store did not record (an endpoint that would carry the key
// unencrypted) shows its code in "auth_error".
CloudStatus build_cloud_status(const CloudLinks& links, const CloudConfig& config);
// Snapshot, status, one "sorvane://cloud-state" to the pages; failures ignored.
void emit_cloud_state(const CloudLinks& links);
// Runs with the status of a stored key before the pages are told of it.
using BeforePublish = std::function<void(const CloudStatus&)>;
// After a change of the key: the status of `config`, the event, and the cloud dial when the key
// is ready or expired.
CloudStatus publish_cloud_status(const CloudLinks& links, const CloudConfig& config,
                                 const BeforePublish& before_publish = {});
// The one way to store a key: logs its head, stores key and endpoint (the refusal code goes),
// saves, publishes. `before_publish` lets a caller settle its own state before any page can react
// to the new key.
CloudStatus store_cloud_key(const CloudLinks& links, std::string key, std::string endpoint,
                            const BeforePublish& before_publish = {});

// The commands. None fails; each answers the status.
CloudStatus cloud_status(const CloudLinks& links, std::string_view canonical,
                         const std::vector<std::string>& legacy);
CloudStatus cloud_save_key(const CloudLinks& links, std::string_view key,
                           std::string_view endpoint);
CloudStatus cloud_clear_key(const CloudLinks& links);

// (old, new) when the stored endpoint is one of the retired ones (compared trimmed, without
// trailing slashes, ASCII letters folded) and not the canonical one; else none.
std::optional<std::pair<std::string, std::string>> migrate_relay_endpoint(
    std::string_view stored, std::string_view canonical, const std::vector<std::string>& legacy);

// A text for a log line or the standard error stream: control characters and backslashes
// escaped, invalid UTF-8 shown as \x.. escapes (outside text never forges a line).
std::string log_text(std::string_view text);

}  // namespace sorvane::cloud
