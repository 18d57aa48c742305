#include "cloud/relay_failover.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cloud/cloud_dial.hpp"
#include "cloud/relay_latency.hpp"
#include "forensic/forensic_log.hpp"
#include "socket/channel_dial.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace sorvane::cloud {
namespace {

using Steady = std::chrono::steady_clock;

struct Owner {
  std::string endpoint;
  std::optional<std::string> key;
  friend bool operator==(const Owner&, const Owner&) = default;
};

// The failed dials of one relay in one outage.
struct Outage {
  Steady::time_point since;  // the first failure
  Steady::time_point last;   // the latest one
};

struct Memory {
  std::mutex mu;
  std::optional<Owner> owner;
  // Moves at every change of owner: a dial that began under another generation is stale, even
  // when its own endpoint and key are the owner again.
  std::uint64_t generation = 0;
  // The generation in which a dial of the owner last began (or was started).
  std::optional<std::uint64_t> dialled_in;
  // Relay address (normal form) -> when it was found out of reach.
  std::map<std::string, Steady::time_point> unreachable;
  // Relay address (normal form) -> its dials' current outage.
  std::map<std::string, Outage> failing;
  unsigned consecutive_failures = 0;
};

Memory& memory() {
  static Memory m;
  return m;
}

std::atomic<std::uint64_t>& epoch() {
  static std::atomic<std::uint64_t> e{0};
  return e;
}

std::string normal(std::string_view address) {
  std::string_view s = util::trim_unicode(address);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return util::ascii_lower(s);
}

void log_cloud(std::string_view message) { forensic::forensic_tagged("cloud", message); }

// With the memory's lock held: everything found so far goes.
void forget_locked(Memory& m) {
  m.unreachable.clear();
  m.failing.clear();
  m.consecutive_failures = 0;
  remember_relay_node(std::nullopt, std::nullopt, std::nullopt);
  epoch().fetch_add(1);
}

// With the memory's lock held: everything found so far goes, and the memory belongs to `owner`.
void change_owner_locked(Memory& m, std::optional<Owner> owner) {
  forget_locked(m);
  m.owner = std::move(owner);
  ++m.generation;
  m.dialled_in.reset();
}

Owner owner_of(const CloudConfig& config) {
  return Owner{config.endpoint, config.jwt};
}

// With the memory's lock held: the memory stays when it belongs to `owner`; otherwise it is
// forgotten and belongs to `owner` from now on.
void keep_locked(Memory& m, Owner owner) {
  if (m.owner == owner) return;
  bool had = m.owner.has_value();
  change_owner_locked(m, std::move(owner));
  if (had) log_cloud("remembered relay forgotten: the endpoint or the Cloud Key changed");
}

// With the memory's lock held: the remembered relay goes when it is the one at `address` (under the
// lock, so that a relay another dial remembers meanwhile is kept).
void forget_remembered_at_locked(const std::string& address) {
  auto remembered = current_relay_dial_url();
  if (remembered && normal(*remembered) == normal(address)) {
    remember_relay_node(std::nullopt, std::nullopt, std::nullopt);
  }
}

// With the memory's lock held: whether the memory is still of the dial's owner and generation.
bool dial_owns_memory_locked(const Memory& m, const RelayDial& dial) {
  return m.generation == dial.generation && m.owner == owner_of(dial.started);
}

// With the memory's lock held: whether the dial still owns the memory and the store still holds
// what it started with.
bool dial_current_locked(const Memory& m, const CloudState& state, const RelayDial& dial) {
  return dial_owns_memory_locked(m, dial) && cloud_config_snapshot(state) == dial.started;
}

void start_thread(const char* name, std::function<void()> body) {
  try {
    util::spawn_named(name, std::move(body)).detach();
  } catch (const std::system_error& e) {
    log_cloud(fmt::format("{} thread FAILED to start ({})", name, e.what()));
  }
}

}  // namespace

void keep_relay_memory_for(std::string_view endpoint, const std::optional<std::string>& key) {
  Memory& m = memory();
  std::lock_guard lock(m.mu);
  keep_locked(m, Owner{std::string(endpoint), key});
}

void forget_relay_memory(std::string_view why) {
  Memory& m = memory();
  std::lock_guard lock(m.mu);
  change_owner_locked(m, std::nullopt);
  log_cloud(fmt::format("remembered relay forgotten: {}", why));
}

bool relay_memory_belongs_to(std::string_view endpoint) {
  Memory& m = memory();
  std::lock_guard lock(m.mu);
  return m.owner && m.owner->endpoint == endpoint;
}

RelayDial begin_relay_dial(const CloudConfig& started) {
  Memory& m = memory();
  std::lock_guard lock(m.mu);
  keep_locked(m, owner_of(started));
  m.dialled_in = m.generation;
  return RelayDial{started, m.generation};
}

void note_cloud_dial_spawned(const CloudConfig& config) {
  Memory& m = memory();
  std::lock_guard lock(m.mu);
  if (m.owner == owner_of(config)) m.dialled_in = m.generation;
}

RememberedRelay remembered_relay_for(const RelayDial& dial) {
  Memory& m = memory();
  std::lock_guard lock(m.mu);
  if (!dial_owns_memory_locked(m, dial)) return {};
  return RememberedRelay{current_relay_node_id(), current_relay_dial_url()};
}

bool remember_relay_for_dial(const CloudState& state, const RelayDial& dial,
                             const NodeSelection& selection) {
  Memory& m = memory();
  std::lock_guard lock(m.mu);
  if (!dial_current_locked(m, state, dial)) return false;
  remember_relay_node(selection.node_id, selection.node_short, selection.dial_url);
  return true;
}

bool relay_dial_current(const CloudState& state, const RelayDial& dial) {
  Memory& m = memory();
  std::lock_guard lock(m.mu);
  return dial_current_locked(m, state, dial);
}

bool claim_dial_after_key_drop(const CloudConfig& stored) {
  if (!stored.jwt || stored.auth_error) return false;
  Memory& m = memory();
  std::lock_guard lock(m.mu);
  Owner owner = owner_of(stored);
  if (m.owner == owner && m.dialled_in == m.generation) return false;
  keep_locked(m, std::move(owner));
  m.dialled_in = m.generation;
  return true;
}

bool cloud_key_still_stored(const CloudState& state, const std::optional<std::string>& key) {
  CloudConfig now = cloud_config_snapshot(state);
  return key && now.jwt == key && !now.auth_error;
}

std::vector<std::string> unreachable_relays() {
  Memory& m = memory();
  std::lock_guard lock(m.mu);
  auto now = Steady::now();
  std::vector<std::string> out;
  for (auto it = m.unreachable.begin(); it != m.unreachable.end();) {
    if (now - it->second >= kUnreachableRelayMemory) {
      it = m.unreachable.erase(it);
    } else {
      out.push_back(it->first);
      ++it;
    }
  }
  return out;
}

std::uint64_t cloud_dial_epoch() { return epoch().load(); }

void next_cloud_dial_epoch() { epoch().fetch_add(1); }

void on_cloud_connect_outcome(std::shared_ptr<const CloudLinks> links, const std::string& address,
                              bool connected) {
  if (!links) return;
  Memory& m = memory();
  std::string key = normal(address);
  std::chrono::milliseconds delay{0};
  bool left_out = false;
  {
    std::lock_guard lock(m.mu);
    if (connected) {
      // The cloud channel is up: whatever failed before belongs to an outage that is over.
      m.failing.clear();
      m.consecutive_failures = 0;
      return;
    }
    auto now = Steady::now();
    auto [it, first] = m.failing.try_emplace(key, Outage{now, now});
    if (!first && now - it->second.last > links->relay_outage_gap) it->second.since = now;
    it->second.last = now;
    if (now - it->second.since >= links->relay_failover_after) {
      left_out = m.unreachable.insert_or_assign(key, now).second;
      if (left_out) forget_remembered_at_locked(address);
    }
    unsigned n = std::min(m.consecutive_failures, 5u);
    if (m.consecutive_failures < 255) ++m.consecutive_failures;
    delay = std::min<std::chrono::milliseconds>(std::chrono::seconds(1) * (1u << n), kCloudRetryMax);
  }
  if (left_out) {
    log_cloud(fmt::format("relay {} out of reach for {} ms — left out of the relay selection",
                          log_text(address), links->relay_failover_after.count()));
  }
  log_cloud(fmt::format("cloud dial at {} did not connect — dialling again in {} ms (LAN untouched)",
                        log_text(address), delay.count()));
  std::uint64_t seen = cloud_dial_epoch();
  start_thread("sorvane-cloud-retry", [links, delay, seen] {
    std::this_thread::sleep_for(delay);
    // A newer dial, a changed key, a sign-out or a refusal came first.
    if (cloud_dial_epoch() != seen) return;
    if (links->sessions && socket::has_session(*links->sessions, socket::Channel::cloud)) return;
    dial_cloud_channel(*links);
  });
}

void on_cloud_relay_unreachable(std::shared_ptr<const CloudLinks> links, const std::string& address) {
  if (!links) return;
  Memory& m = memory();
  {
    std::lock_guard lock(m.mu);
    m.unreachable.insert_or_assign(normal(address), Steady::now());
    m.failing.erase(normal(address));
    forget_remembered_at_locked(address);
  }
  log_cloud(fmt::format("relay {} out of reach for {} ms — choosing the best live relay without it "
                        "(LAN untouched)",
                        log_text(address), links->relay_failover_after.count()));
  spawn_cloud_dial(std::move(links));
}

}  // namespace sorvane::cloud
