// ZIP throughput of our writer and reader beside Info-ZIP zip/unzip on the same files in the same
// run: 1,000 stored pictures (100 MB of incompressible bytes) and a 100 MB text, written stored,
// and read back stored and (from Info-ZIP's deflated archive) through our raw-inflate stream;
// then 20,000 small entries of one archive, each read by name, beside unzip reading them all.
// Each figure is the best of three runs; the ratio is our time over the tool's (below 1: ours is
// faster). The tools also check CRCs on reading, ours does not (the format leaves that out).
// Run through bench/zip_archive.sh, or directly: bench_zip_archive [MB] (default 100).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "portable/file_bytes.hpp"
#include "portable/zip.hpp"
#include "portable/zip_stream.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sorvane::portable;
using Clock = std::chrono::steady_clock;

double best_of_three(const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "zip_archive bench: command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

void write_file(const fs::path& p, const std::string& bytes) {
  FILE* f = std::fopen(p.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "zip_archive bench: %s failed\n", what);
    std::exit(1);
  }
}

// Our writer over files: each read whole, its CRC taken, stored.
void ours_write(const fs::path& out, const std::vector<fs::path>& files) {
  fs::remove(out);  // the writer creates its file exclusively
  auto w = zip_create(out.string());
  must(w.is_ok(), "zip_create");
  for (const auto& f : files) {
    auto bytes = read_file_bytes(f);
    must(bytes.is_ok(), "read");
    const auto& b = bytes.value();
    must(zip_begin_entry(w.value(), f.filename().string(), b.size(), zip_crc32(b), 0).is_ok(),
         "begin");
    must(zip_write(w.value(), b).is_ok(), "write");
    must(zip_end_entry(w.value()).is_ok(), "end");
  }
  must(zip_finish(std::move(w).value()).is_ok(), "finish");
}

// Every entry into memory (stored) or through the inflate stream (deflated).
std::uint64_t ours_read(const fs::path& archive) {
  auto a = read_central_directory(archive.string());
  must(a.is_ok(), "read_central_directory");
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (const auto& e : a.value().entries) {
    if (e.method == 0) {
      auto bytes = read_zip_entry(a.value(), e.name);
      must(bytes.is_ok(), "read_zip_entry");
      total += bytes.value().size();
    } else {
      auto r = ZipEntryReader::open(a.value(), e);
      must(r.is_ok(), "open stream");
      while (true) {
        auto n = r.value().read(buf);
        must(n.is_ok(), "inflate");
        if (n.value() == 0) break;
        total += n.value();
      }
    }
  }
  return total;
}

void row(const char* what, double mb, double ours, double tool, const char* tool_name) {
  std::printf("%-44s ours %7.3f s (%7.1f MB/s)   %-8s %7.3f s (%7.1f MB/s)   ratio %.2f\n", what,
              ours, mb / ours, tool_name, tool, mb / tool, ours / tool);
}

}  // namespace

int main(int argc, char** argv) {
  const int mb = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  char tmpl[] = "/tmp/sorvane-zip-bench-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  must(made != nullptr, "mkdtemp");
  const fs::path dir(made);
  const std::string d = "'" + dir.string() + "'";

  // 1,000 pictures of incompressible bytes.
  fs::create_directories(dir / "pics");
  std::mt19937_64 rng(42);
  std::vector<fs::path> pictures;
  const std::size_t per_picture = static_cast<std::size_t>(mb) * 1000;
  for (int i = 0; i < 1000; ++i) {
    std::string bytes(per_picture, '\0');
    for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
      const std::uint64_t v = rng();
      std::copy_n(reinterpret_cast<const char*>(&v), 8, bytes.data() + k);
    }
    char name[32];
    std::snprintf(name, sizeof name, "p%04d.png", i);
    pictures.push_back(dir / "pics" / name);
    write_file(pictures.back(), bytes);
  }
  // A text that deflates the way a log or a transcript does.
  {
    std::string text;
    text.reserve(static_cast<std::size_t>(mb) << 20);
    std::uint64_t n = 0;
    while (text.size() < (static_cast<std::size_t>(mb) << 20)) {
      text += "{\"id\":\"req:" + std::to_string(n) + "\",\"text\":\"dictated line number " +
              std::to_string(n * 7919 % 100003) + " of the timeline\",\"ms\":" +
              std::to_string(rng() % 5000) + "}\n";
      ++n;
    }
    write_file(dir / "text.jsonl", text);
  }
  const double total_mb = static_cast<double>(mb);
  std::printf("ZIP throughput, %d MB per case, best of 3 (work folder %s)\n", mb, made);

  const double w_ours = best_of_three([&] { ours_write(dir / "ours-pics.zip", pictures); });
  const double w_zip = best_of_three([&] {
    sh("rm -f " + d + "/zip-pics.zip && cd " + d + "/pics && zip -q -0 -X ../zip-pics.zip *.png");
  });
  row("write 1,000 stored pictures", total_mb, w_ours, w_zip, "zip -0");

  const double r_ours = best_of_three([&] { must(ours_read(dir / "ours-pics.zip") > 0, "read"); });
  const double r_unzip =
      best_of_three([&] { sh("unzip -p " + d + "/ours-pics.zip > /dev/null"); });
  row("read 1,000 stored pictures", total_mb, r_ours, r_unzip, "unzip -p");

  const double t_ours = best_of_three([&] { ours_write(dir / "ours-text.zip", {dir / "text.jsonl"}); });
  const double t_zip0 = best_of_three(
      [&] { sh("rm -f " + d + "/zip-text0.zip && cd " + d + " && zip -q -0 -X zip-text0.zip text.jsonl"); });
  row("write text, stored", total_mb, t_ours, t_zip0, "zip -0");
  const double t_zip6 = best_of_three(
      [&] { sh("rm -f " + d + "/zip-text6.zip && cd " + d + " && zip -q -6 -X zip-text6.zip text.jsonl"); });
  std::printf("%-44s (reference) zip -6 %7.3f s (%7.1f MB/s), archive %.1f MB\n",
              "write text, deflated", t_zip6, total_mb / t_zip6,
              static_cast<double>(fs::file_size(dir / "zip-text6.zip")) / (1 << 20));

  const double s_ours = best_of_three([&] { must(ours_read(dir / "ours-text.zip") > 0, "read"); });
  const double s_unzip = best_of_three([&] { sh("unzip -p " + d + "/ours-text.zip > /dev/null"); });
  row("read text, stored", total_mb, s_ours, s_unzip, "unzip -p");

  const double i_ours = best_of_three([&] { must(ours_read(dir / "zip-text6.zip") > 0, "read"); });
  const double i_unzip = best_of_three([&] { sh("unzip -p " + d + "/zip-text6.zip > /dev/null"); });
  row("read text, deflated (raw inflate stream)", total_mb, i_ours, i_unzip, "unzip -p");

  // 20,000 small entries of one archive, each read by its name in an order unlike the
  // directory's, beside unzip reading every entry of the same archive.
  constexpr int kMany = 20'000;
  {
    auto w = zip_create((dir / "many.zip").string());
    must(w.is_ok(), "zip_create");
    for (int i = 0; i < kMany; ++i) {
      const std::string data = std::to_string(i * 7);
      must(zip_begin_entry(w.value(), "f/" + std::to_string(i), data.size(), zip_crc32(data), 0).is_ok(), "begin");
      must(zip_write(w.value(), data).is_ok(), "write");
      must(zip_end_entry(w.value()).is_ok(), "end");
    }
    must(zip_finish(std::move(w).value()).is_ok(), "finish");
  }
  std::vector<int> order(kMany);
  for (int i = 0; i < kMany; ++i) order[static_cast<std::size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), rng);
  const double n_ours = best_of_three([&] {
    auto a = read_central_directory((dir / "many.zip").string());
    must(a.is_ok(), "read_central_directory");
    for (int i : order) {
      auto bytes = read_zip_entry(a.value(), "f/" + std::to_string(i));
      must(bytes.is_ok(), "read_zip_entry");
      const std::string want = std::to_string(i * 7);
      must(std::string(bytes.value().begin(), bytes.value().end()) == want, "entry found by name");
    }
    must(a.value().find("f/" + std::to_string(kMany)) == nullptr, "absent name");
  });
  const double n_unzip = best_of_three([&] { sh("unzip -p " + d + "/many.zip > /dev/null"); });
  std::printf("%-44s ours %7.3f s (%9.0f entries/s)   %-8s %7.3f s (%9.0f entries/s)   ratio %.2f\n",
              "read 20,000 entries by name", n_ours, kMany / n_ours, "unzip -p", n_unzip, kMany / n_unzip,
              n_ours / n_unzip);

  fs::remove_all(dir);
  return 0;
}
