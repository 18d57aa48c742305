#include "cloud/cloud_dial.hpp"

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "util/thread.hpp"

namespace sorvane::cloud {

void spawn_cloud_dial(std::shared_ptr<const CloudLinks> links) {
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

void dial_cloud_channel(const CloudLinks& links) {
  if (!links.state) return;
  Readiness readiness = cloud_readiness(cloud_config_snapshot(*links.state), links.now_seconds());
  forensic::forensic_tagged(
      "cloud", fmt::format("cloud dial requested (readiness {}) — relay dialing is not built in "
                           "this version; cloud channel not dialed",
                           readiness_text(readiness.kind)));
}

}  // namespace sorvane::cloud
