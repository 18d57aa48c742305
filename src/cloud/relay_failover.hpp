// What the cloud dial knows of its relays beyond one selection: whom the remembered relay belongs
// to (the endpoint and Cloud Key it was chosen for: another endpoint or key, a sign-out or a
// refusal forgets it, so a key never follows a relay of another service), the relays found out of
// reach (left out of the selections for a while), and the failover: a cloud dial that did not
// connect is tried again with a back-off, and a relay that stayed unreachable for
// `CloudLinks::relay_failover_after` (15 s) of one outage is left for the best live one. The lan
// channel is never touched here.
//
// A dial carries the endpoint and key it started with: its selection takes seconds, and a newer
// key, a sign-out or a refusal may come meanwhile; the dial remembers its relay and hands its
// address over only while they are still the stored ones and the memory's owner.
//
// Threads: any thread; one mutex guards the memory and is never held across network work or a
// dial. Under it a dial's check copies the `CloudState` config (the memory's lock is taken first,
// the store's never takes it). The retries and the failover dial run on threads of their own.
#pragma once

#include <chrono>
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
// and key; otherwise forgets them, and what is remembered from now on belongs to these.
void keep_relay_memory_for(std::string_view endpoint, const std::optional<std::string>& key);
// Forgets the remembered relay and the unreachable relays; a retry already waiting is dropped.
void forget_relay_memory(std::string_view why);
// Whether the remembered relay was chosen for this endpoint (exactly as stored).
bool relay_memory_belongs_to(std::string_view endpoint);
// For a dial that started with `started` (the config it copied) and chose `selection`: when the
// memory still belongs to its endpoint and key and the store still holds that config, remembers
// the selection's relay and answers true; otherwise remembers nothing and answers false.
bool remember_relay_for_dial(const CloudState& state, const CloudConfig& started,
                             const NodeSelection& selection);
// The same check, remembering nothing: whether the dial may still hand its address over.
bool relay_dial_current(const CloudState& state, const CloudConfig& started);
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
