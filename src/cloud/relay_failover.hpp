// What the cloud dial knows of its relays beyond one selection: whom the remembered relay belongs
// to (the endpoint and Cloud Key it was chosen for: another endpoint or key, a sign-out or a
// refusal forgets it, so a key never follows a relay of another service), the relays found out of
// reach (left out of the selections for a while), and the failover: a cloud dial that did not
// connect is tried again with a back-off, and a relay that stayed unreachable for
// `CloudLinks::relay_failover_after` (15 s) of one outage is left for the best live one. The lan
// channel is never touched here.
//
// A dial carries the endpoint and key it started with and the memory's owner generation, which
// moves at every change of owner: its selection takes seconds, and a newer key, a sign-out or a
// refusal may come meanwhile, even one that ends with the dial's own key stored again. The dial
// is handed the remembered relay, remembers its own relay and hands its address over only while
// its owner and generation are still the memory's and its endpoint and key the stored ones.
//
// Threads: any thread; one mutex guards the memory and is never held across network work or a
// dial. Under it a dial's check copies the `CloudState` config (the memory's lock is taken first,
// the store's never takes it). The retries and the failover dial run on threads of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_status.hpp"

namespace sorvane::cloud {

// How long a relay found out of reach is left out of the selections.
inline constexpr std::chrono::minutes kUnreachableRelayMemory{5};
// The back-off of a cloud dial that did not connect: 1 s, doubling, at most this.
inline constexpr std::chrono::seconds kCloudRetryMax{30};

// Keeps the remembered relay and the unreachable relays when they were found for this endpoint
// and key; otherwise forgets them, and what is remembered from now on belongs to these (a new
// owner generation).
void keep_relay_memory_for(std::string_view endpoint, const std::optional<std::string>& key);
// Forgets the remembered relay and the unreachable relays; a retry already waiting is dropped.
void forget_relay_memory(std::string_view why);
// Whether the remembered relay was chosen for this endpoint (exactly as stored).
bool relay_memory_belongs_to(std::string_view endpoint);

// One cloud dial: the config it copied and the owner generation it began in.
struct RelayDial {
  CloudConfig started;
  std::uint64_t generation = 0;
};
// A dial begins: the memory is kept for (or given to) its endpoint and key, and noted as dialled
// in this generation.
RelayDial begin_relay_dial(const CloudConfig& started);
// A dial of `config` is about to start on a thread of its own: when the memory belongs to its
// endpoint and key, it is noted as dialled already (see `claim_dial_after_key_drop`).
void note_cloud_dial_spawned(const CloudConfig& config);
struct RememberedRelay {
  std::optional<std::string> node_id;
  std::optional<std::string> dial_url;
};
// The remembered relay, for a dial whose owner and generation are still the memory's; nothing
// for any other dial.
RememberedRelay remembered_relay_for(const RelayDial& dial);
// For a dial that chose `selection`: when the memory is still of its owner and generation and
// the store still holds its config, remembers the selection's relay and answers true; otherwise
// remembers nothing and answers false.
bool remember_relay_for_dial(const CloudState& state, const RelayDial& dial,
                             const NodeSelection& selection);
// The same check, remembering nothing: whether the dial may still hand its address over.
bool relay_dial_current(const CloudState& state, const RelayDial& dial);
// A cloud session was dropped because its Cloud Key was no longer the stored one (`stored`, a
// copy of the store taken since, holds a dialable key). True once per owner generation when no
// dial of the stored key has begun or been started in it: the key that replaced the old one found
// the cloud slot taken and dialled nothing, so the caller dials it now. A key refused or removed
// meanwhile, or one whose own dial is on its way, answers false.
bool claim_dial_after_key_drop(const CloudConfig& stored);
// Whether a cloud session dialled with `key` may be kept: the store still holds that key, with no
// refusal recorded (not signed out, replaced or refused meanwhile).
bool cloud_key_still_stored(const CloudState& state, const std::optional<std::string>& key);
// The relays to leave out of the next selection.
std::vector<std::string> unreachable_relays();
// Raised by every cloud dial and every forgetting: a retry waiting for an older one is dropped.
std::uint64_t cloud_dial_epoch();
void next_cloud_dial_epoch();

// A cloud dial ended at `address`: connected (every outage is over: the failures so far are
// forgotten), or not (tried again after the back-off; a relay whose dials have failed for the
// bound within one outage is left out). Failures of one relay further apart than
// `CloudLinks::relay_outage_gap` belong to two outages.
void on_cloud_connect_outcome(std::shared_ptr<const CloudLinks> links, const std::string& address,
                              bool connected);
// The cloud session at `address` lost its relay for the bound (its slot already emptied): the
// relay is left out and the channel dialled again.
void on_cloud_relay_unreachable(std::shared_ptr<const CloudLinks> links, const std::string& address);

}  // namespace sorvane::cloud
