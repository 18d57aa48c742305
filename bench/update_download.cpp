// The package download and its verification: `download_artifact` (stream into the partial file,
// length, SHA-256, rename) of one package from the HTTPS update fixture on 127.0.0.1, beside
// `curl -o` followed by `sha256sum` of the same file from the same fixture in the same run; the
// median of a few runs of each, and their ratio. Prints figures; run it directly (it starts the
// fixture itself):
//   build/bench/bench_update_download [MB, default 200] [runs, default 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "support/node_peer.hpp"
#include "support/test_env.hpp"
#include "support/test_tls.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"

using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

double since_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  sorvane::net::http_global_init();
  sorvane::testing::TempDir dir;
  auto certs = sorvane::testing::make_test_certificates(dir.path(), "IP:127.0.0.1");

  const fs::path package = dir / "package.zip";
  {
    std::ofstream out(package, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1 << 13);  // 64 KiB
    for (std::uint64_t i = 0; i < mb * 16; ++i) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  const std::uint64_t size = fs::file_size(package);
  const std::string digest = sorvane::update::sha256_file(package).value();

  sorvane::testing::NodePeer fx("update-server.js", {"--cert", certs.server_cert.string(), "--key",
                                                     certs.server_key.string(), "--quiet"});
  fx.command("package", {{"name", "package.zip"}, {"file", package.string()}});
  const std::string url = "https://127.0.0.1:" + std::to_string(fx.port()) + "/pkg/package.zip";

  sorvane::update::UpdateArtifact artifact{"portable-zip", "package.zip", url, digest, std::nullopt, size};
  sorvane::update::DownloadLimits limits;
  limits.ca_file = certs.ca_cert;
  std::vector<double> ours, theirs;
  for (int r = 0; r < runs; ++r) {
    fs::remove_all(dir / "updates");
    auto start = std::chrono::steady_clock::now();
    auto got = sorvane::update::download_artifact(artifact, dir / "updates", nullptr, limits);
    ours.push_back(since_ms(start));
    if (got.is_err()) {
      std::printf("download failed: %s\n", sorvane::update::display_update_error(got.error()).c_str());
      return 1;
    }

    fs::remove(dir / "curl.zip");
    std::string cmd = "curl -sS --fail --cacert '" + certs.ca_cert.string() + "' -o '" + (dir / "curl.zip").string() +
                      "' '" + url + "' && sha256sum '" + (dir / "curl.zip").string() + "' >/dev/null";
    start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::printf("curl + sha256sum failed\n");
      return 1;
    }
    theirs.push_back(since_ms(start));
  }
  const double a = median(ours), b = median(theirs);
  const double mib = static_cast<double>(size) / (1 << 20);
  const std::string title = "package of " + std::to_string(mb) + " MiB, median of " + std::to_string(runs);
  std::printf("%-32s %10s %10s\n", title.c_str(), "ms", "MiB/s");
  std::printf("%-32s %10.0f %10.1f\n", "download_artifact (ours)", a, mib / (a / 1000));
  std::printf("%-32s %10.0f %10.1f\n", "curl -o + sha256sum", b, mib / (b / 1000));
  std::printf("ratio ours / curl+sha256sum: %.2f (below 1: ours is faster)\n", a / b);
  return 0;
}
