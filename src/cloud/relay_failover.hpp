// What the cloud dial knows of its relays beyond one selection: whom the remembered relay belongs
// to (the endpoint and Cloud Key it was chosen for: another endpoint or key, a sign-out or a
// refusal forgets it, so a key never follows a relay of another service), the relays found out of
// reach (left out of the selections for a while), and the failover: a cloud dial that did not
// connect is tried again with a back-off, and a relay that stayed unreachable for
// `CloudLinks::relay_failover_after` (15 s) is left for the best live one. The lan channel is never touched here.
//
// Threads: any thread; one mutex guards the memory and is never held across network work, a
// dial or another lock. The retries and the failover dial run on threads of their own.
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
// The relays to leave out of the next selection.
std::vector<std::string> unreachable_relays();
// Raised by every cloud dial and every forgetting: a retry waiting for an older one is dropped.
std::uint64_t cloud_dial_epoch();
void next_cloud_dial_epoch();

// A cloud dial ended at `address`: connected (its failures are forgotten), or not (tried again
// after the back-off; a relay failing for longer than the bound is left out).
void on_cloud_connect_outcome(std::shared_ptr<const CloudLinks> links, const std::string& address,
                              bool connected);
// The cloud session at `address` lost its relay for the bound (its slot already emptied): the
// relay is left out and the channel dialled again.
void on_cloud_relay_unreachable(std::shared_ptr<const CloudLinks> links, const std::string& address);

}  // namespace sorvane::cloud
