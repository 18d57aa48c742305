// The cloud channel's dial: `spawn_cloud_dial` runs `dial_cloud_channel` once on a thread of its
// own. The dial asks the Cloud Key store whether its key may be used; when it may not, the cloud
// slot is emptied and the pages are told; otherwise the relay node is chosen, remembered, and the
// `cloud` channel dialled there with the Cloud Key. A dial whose endpoint or key is no longer the
// stored one once its relay is chosen (a newer key, a sign-out, a refusal, also one that ends with
// its own key stored again) ends there, logged, without remembering or dialling.
//
// `dial_after_key_drop` is for the connector, which drops a cloud session that connected with a
// key no longer stored: the key stored in its place found the slot taken and dialled nothing, so
// it is dialled once here.
//
// Threads: the dial thread. The `CloudState` mutex is held only to copy the config and the
// `Sessions` lock only inside `set_session`; the selection's network work runs with no lock held.
#pragma once

#include <memory>
#include <string>

#include "cloud/cloud_status.hpp"
#include "cloud/node_select.hpp"
#include "cloud/relay_failover.hpp"

namespace sorvane::cloud {

// Starts the dial thread; never waits for it.
void spawn_cloud_dial(std::shared_ptr<const CloudLinks> links);
// The dial, on the dial thread.
void dial_cloud_channel(const CloudLinks& links);
// A cloud session was dropped because its Cloud Key was no longer the stored one: when a
// dialable key is stored and nothing has dialled it in this owner generation, the cloud channel
// is dialled for it through `CloudLinks::ensure_dialed`, once. Any thread; never waits.
void dial_after_key_drop(const CloudLinks& links);
// The selection for `dial`'s endpoint over a client of 2.5 s per request that keeps no idle
// connection, from the node remembered for the dial's owner and generation (NoneAnswered,
// dialling the endpoint, when no client can be built).
NodeSelection choose_relay_node(const CloudLinks& links, const RelayDial& dial,
                                bool registration_due);

}  // namespace sorvane::cloud
