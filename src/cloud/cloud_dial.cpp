#include "cloud/cloud_dial.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cloud/relay_failover.hpp"
#include "cloud/relay_latency.hpp"
#include "forensic/forensic_log.hpp"
#include "forensic/stderr_line.hpp"
#include "socket/channel_dial.hpp"
#include "socket/credentials.hpp"
#include "util/thread.hpp"

namespace sorvane::cloud {

void spawn_cloud_dial(std::shared_ptr<const CloudLinks> links) {
  // Noted before the thread runs, so that a dropped session of an older key finds this dial.
  if (links && links->state) note_cloud_dial_spawned(cloud_config_snapshot(*links->state));
  try {
    std::thread t = util::spawn_named("sorvane-cloud-dial", [links = std::move(links)] {
      dial_cloud_channel(*links);
    });
    t.detach();
  } catch (const std::system_error& e) {
    forensic::forensic_tagged("cloud",
                              fmt::format("cloud dial thread FAILED to start ({})", e.what()));
  }
}

NodeSelection choose_relay_node(const CloudLinks& links, const RelayDial& dial,
                                bool registration_due) {
  const std::string& endpoint = dial.started.endpoint;
  std::vector<std::string> unreachable = unreachable_relays();
  if (!unreachable.empty()) {
    forensic::forensic_tagged(
        "cloud", fmt::format("relay selection leaves out {} relay(s) out of reach: {}",
                             unreachable.size(), log_text(fmt::format("{}", fmt::join(unreachable, ", ")))));
  }
  // Another owner's relay, or one remembered since this dial's owner came back, is never asked.
  auto [remembered_id, remembered_url] = remembered_relay_for(dial);
  if (links.relay_network) {
    return select_relay_node(endpoint, remembered_id, remembered_url, registration_due,
                             links.relay_network(), unreachable);
  }
  net::HttpClientOptions o;
  o.total_timeout = kRelayRequestTimeout;
  o.reuse_connections = false;
  o.ca_file = links.ca_file;
  auto client = net::HttpClient::create(o);
  if (client.is_err()) {
    NodeSelection s;
    s.kind = SelectionKind::NoneAnswered;
    s.dial_url = endpoint;
    return s;
  }
  return select_relay_node(endpoint, remembered_id, remembered_url, registration_due,
                           client.value(), unreachable);
}

namespace {

// One pass of the dial. True when it ended stale while nothing newer began: the endpoint moved off
// a retired address, which starts no dial of its own, so the stored config is dialled afresh.
bool dial_pass(const CloudLinks& links) {
  CloudConfig config = cloud_config_snapshot(*links.state);
  Readiness readiness = cloud_readiness(config, links.now_seconds());
  if (readiness.kind != ReadinessKind::Ready && readiness.kind != ReadinessKind::KeyExpired) {
    if (links.sessions) socket::set_session(*links.sessions, socket::Channel::cloud, nullptr);
    std::string_view text = readiness_text(readiness.kind);
    forensic::forensic_tagged(
        "cloud", fmt::format("relay NOT dialable: {} — cloud slot stays empty (LAN untouched)", text));
    forensic::stderr_line(fmt::format("cloud channel not dialable: {}", text));
    emit_cloud_state(links);
    return false;
  }
  next_cloud_dial_epoch();
  // The remembered relay was chosen for one endpoint and key: another one's is never asked.
  const RelayDial dial = begin_relay_dial(config);
  // Raised by a newer dial and by every change of the memory's owner (a new key, a sign-out, a
  // refusal).
  const std::uint64_t epoch = cloud_dial_epoch();
  std::string head = key_head(config.jwt.value_or(""));
  bool due = links.registration_due ? links.registration_due() : socket::channel_lacks_token();
  NodeSelection selection = choose_relay_node(links, dial, due);
  forensic::forensic_tagged("cloud",
                            "relay node: " + log_text(describe_node_selection(selection)));
  // The selection took seconds: the endpoint and key may no longer be the stored ones, or have
  // changed and come back (the memory may hold another key's relay from meanwhile), and then this
  // relay must neither be remembered for the memory's new owner nor dialled with the old key.
  auto stale = [&] {
    forensic::forensic_tagged(
        "cloud", fmt::format("relay dial at {} SKIPPED (head={}) — the Cloud Key or its endpoint "
                             "changed while the relay was chosen: nothing remembered or dialled "
                             "with the old key",
                             log_text(selection.dial_url), log_text(head)));
    return cloud_dial_epoch() == epoch;
  };
  if (!remember_relay_for_dial(*links.state, dial, selection)) return stale();
  forensic::forensic_tagged("cloud", fmt::format("dialing relay {} with Cloud Key (head={})",
                                                 log_text(selection.dial_url), log_text(head)));
  if (!relay_dial_current(*links.state, dial)) return stale();
  if (links.dial_channel) links.dial_channel(selection.dial_url, socket::Channel::cloud, config.jwt);
  return false;
}

}  // namespace

void dial_cloud_channel(const CloudLinks& links) {
  if (!links.state) return;
  while (dial_pass(links)) {
  }
}

void dial_after_key_drop(const CloudLinks& links) {
  if (!links.state || !links.ensure_dialed) return;
  CloudConfig stored = cloud_config_snapshot(*links.state);
  ReadinessKind readiness = cloud_readiness(stored, links.now_seconds()).kind;
  if (readiness != ReadinessKind::Ready && readiness != ReadinessKind::KeyExpired) return;
  if (!claim_dial_after_key_drop(stored)) return;
  forensic::forensic_tagged(
      "cloud", fmt::format("the Cloud Key stored in place of the dropped session's (head={}) had "
                           "NOTHING dialled for it — dialling it once, so the cloud channel comes "
                           "back with it (LAN untouched)",
                           log_text(key_head(stored.jwt.value_or("")))));
  links.ensure_dialed(socket::Channel::cloud);
}

}  // namespace sorvane::cloud
