// Relay node selection against the HTTPS cloud fixture with fixed per-node ping delays, for 8 and
// 32 published nodes: the time `select_relay_node` takes beside the sum of the delays (what
// pinging one node after the other would cost at least), which shows the gain of the batches of
// 8. Prints figures; run it directly (it starts the fixture itself):
//   build/bench/bench_relay_selection
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "cloud/node_select.hpp"
#include "support/node_peer.hpp"
#include "support/test_env.hpp"
#include "support/test_tls.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;

int main() {
  sorvane::net::http_global_init();
  sorvane::testing::TempDir dir;
  auto certs = sorvane::testing::make_test_certificates(dir.path(), "IP:127.0.0.1");
  std::printf("%-6s %-14s %-16s %-14s %s\n", "nodes", "median ms", "delays sum ms", "speed-up",
              "outcome");
  for (int n : {8, 32}) {
    sorvane::testing::NodePeer fx("cloud-server.js",
                                  {"--cert", certs.server_cert.string(), "--key",
                                   certs.server_key.string(), "--nodes", std::to_string(n), "--quiet"});
    long sum = 0;
    for (int i = 0; i < n; ++i) {
      int delay = 20 + (i % 8) * 10;  // 20..90 ms
      sum += 2L * delay;              // two pings per node
      fx.command("ping", {{"port", fx.ready()["nodes"][i]}, {"delay_ms", delay}});
    }
    sorvane::net::HttpClientOptions o;
    o.total_timeout = 2500ms;
    o.reuse_connections = false;
    o.ca_file = certs.ca_cert;
    auto client = sorvane::net::HttpClient::create(o).value();
    std::string endpoint = "https://127.0.0.1:" + std::to_string(fx.port());
    std::vector<double> runs;
    sorvane::cloud::NodeSelection last;
    for (int r = 0; r < 5; ++r) {
      auto start = std::chrono::steady_clock::now();
      last = sorvane::cloud::select_relay_node(endpoint, std::nullopt, std::nullopt, false, client);
      runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(runs.begin(), runs.end());
    double median = runs[runs.size() / 2];
    char gain[32];
    std::snprintf(gain, sizeof gain, "%.1fx", sum / median);
    std::printf("%-6d %-14.1f %-16ld %-14s %s\n", n, median, sum, gain,
                sorvane::cloud::describe_node_selection(last).c_str());
  }
  return 0;
}
