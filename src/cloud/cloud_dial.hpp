// The cloud channel's dial as the rest of the program starts it: `spawn_cloud_dial` runs
// `dial_cloud_channel` once on a thread of its own. The dial itself (the readiness gate, the
// relay node's choice and the `dial_channel` call with the Cloud Key) is not built yet: today
// `dial_cloud_channel` only says so in the forensic log, and the cloud channel stays undialled.
// Any thread.
#pragma once

#include <memory>

#include "cloud/cloud_status.hpp"

namespace sorvane::cloud {

// Starts the dial thread; never waits for it.
void spawn_cloud_dial(std::shared_ptr<const CloudLinks> links);
// The dial, on the dial thread.
void dial_cloud_channel(const CloudLinks& links);

}  // namespace sorvane::cloud
