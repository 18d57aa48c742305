// The cloud channel's dial: `spawn_cloud_dial` runs `dial_cloud_channel` once on a thread of its
// own. The dial asks the Cloud Key store whether its key may be used; when it may not, the cloud
// slot is emptied and the pages are told; otherwise the relay node is chosen, remembered, and the
// `cloud` channel dialled there with the Cloud Key. A dial whose endpoint or key is no longer the
// stored one once its relay is chosen (a newer key, a sign-out, a refusal) ends there, logged,
// without remembering or dialling.
//
// Threads: the dial thread. The `CloudState` mutex is held only to copy the config and the
// `Sessions` lock only inside `set_session`; the selection's network work runs with no lock held.
#pragma once

#include <memory>
#include <string>

#include "cloud/cloud_status.hpp"
#include "cloud/node_select.hpp"

namespace sorvane::cloud {

// Starts the dial thread; never waits for it.
void spawn_cloud_dial(std::shared_ptr<const CloudLinks> links);
// The dial, on the dial thread.
void dial_cloud_channel(const CloudLinks& links);
// The selection over a client of 2.5 s per request that keeps no idle connection, from the
// remembered node (NoneAnswered, dialling the endpoint, when no client can be built).
NodeSelection choose_relay_node(const CloudLinks& links, const std::string& endpoint,
                                bool registration_due);

}  // namespace sorvane::cloud
