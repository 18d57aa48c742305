// A seeded mutation loop over the ZIP reader: archives of our writer, of Info-ZIP and hand-built
// ones, mutated (bytes flipped, set to edge values, ranges cut, copied or duplicated) and fed to
// every reading path: the central directory, each stored entry, each entry through the deflate
// stream, and the timeline archive read. Nothing may crash, and no single allocation may exceed a
// small multiple of the file's length. It runs for SORVANE_ZIP_FUZZ_SECONDS (default 3) seconds
// with the seed SORVANE_ZIP_FUZZ_SEED (default fixed), so `make test` stays short; run it longer
// by hand:  SORVANE_ZIP_FUZZ_SECONDS=600 build/tests/portable_unit --gtest_filter='ZipFuzz.*'
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>

#include "portable/archive_read.hpp"
#include "portable/tools.hpp"
#include "portable/zip.hpp"
#include "portable/zip_stream.hpp"
#include "support/test_env.hpp"

namespace {
std::atomic<std::size_t> g_peak{0};
void note_allocation(std::size_t n) {
  std::size_t seen = g_peak.load(std::memory_order_relaxed);
  while (n > seen && !g_peak.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
}  // namespace

// Counting replacements of the global allocation functions of this test binary (malloc and free
// underneath, so GCC's pairing check sees a mismatch that is none).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  note_allocation(n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  note_allocation(n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace sorvane::portable {
namespace test {
void reset_peak_allocation() { g_peak.store(0); }
std::size_t peak_allocation() { return g_peak.load(); }
}  // namespace test

namespace {

namespace fs = std::filesystem;

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// Every reading path over one file; answers how many bytes came out of entries.
std::uint64_t read_everything(const fs::path& path) {
  std::uint64_t out = 0;
  auto a = read_central_directory(path.string());
  if (a.is_ok()) {
    std::vector<std::uint8_t> buf(16384);
    for (const auto& e : a.value().entries) {
      auto direct = read_zip_entry(a.value(), e.name);
      if (direct.is_ok()) out += direct.value().size();
      auto r = ZipEntryReader::open(a.value(), e);
      if (r.is_err()) continue;
      while (true) {
        auto n = r.value().read(buf);
        if (n.is_err() || n.value() == 0) break;
        out += n.value();
      }
    }
  }
  auto imported = read_portable_archive(path.string());
  if (imported.is_ok()) out += imported.value().attachments.size();
  return out;
}

std::vector<std::string> seeds(const fs::path& dir) {
  std::vector<std::string> out;
  // Our own timeline-like archive.
  {
    const fs::path p = dir / "ours.zip";
    auto w = zip_create(p.string()).value();
    const std::pair<std::string, std::string> members[] = {
        {"records.jsonl", "{\"kind\":\"sorvane-timeline\"}\n{\"id\":\"r1\"}\n\r\n"},
        {"README.txt", "hello"},
        {"att/0000000000000000.png", std::string("\x89PNG\r\n\x1a\n", 8) + "data"},
        {"dir/", ""}};
    for (const auto& [name, data] : members) {
      EXPECT_TRUE(zip_begin_entry(w, name, data.size(), zip_crc32(data), 0).is_ok());
      EXPECT_TRUE(zip_write(w, data).is_ok());
      EXPECT_TRUE(zip_end_entry(w).is_ok());
    }
    EXPECT_TRUE(zip_finish(std::move(w)).is_ok());
    out.push_back(testing::read_all(p));
  }
  // Info-ZIP, deflated, with extra fields and a folder entry.
  {
    const auto r = test::run_sh("cd " + test::q(dir) +
                                " && mkdir -p t/s && printf 'records line\\n%.0s' $(seq 1 200) > "
                                "t/records.jsonl && printf abc > t/s/x && cd t && zip -q -9 -r "
                                "../tool.zip . && cd .. && zip -q -0 tool0.zip t/s/x");
    EXPECT_EQ(r.rc, 0);
    out.push_back(testing::read_all(dir / "tool.zip"));
    out.push_back(testing::read_all(dir / "tool0.zip"));
  }
  // Hand-built: a deflated member and hostile names.
  out.push_back(test::raw_zip({{"records.jsonl", std::string("\x4b\x04\x00", 3), 8, 1},
                               {"../evil.png", "x", 0, 1},
                               {"a\\b", "", 0, 0}}));
  return out;
}

void mutate(std::string& s, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < rounds && !s.empty(); ++i) {
    switch (rng() % 7) {
      case 0:  // flip a bit
        s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1: {  // an edge value in a 16- or 32-bit field
        static const std::uint32_t values[] = {0, 1, 0x7F, 0xFF, 0xFFFF, 0x10000, 0x7FFFFFFF,
                                               0xFFFFFFFF, 0xFFFFFFFE, 22, 46, 30};
        const std::uint32_t v = values[pick(std::size(values))];
        const std::size_t at = pick(s.size());
        const std::size_t width = (rng() & 1) ? 2 : 4;
        for (std::size_t k = 0; k < width && at + k < s.size(); ++k)
          s[at + k] = static_cast<char>(v >> (8 * k));
        break;
      }
      case 2:  // cut the tail
        s.resize(pick(s.size() + 1));
        break;
      case 3: {  // cut a range out of the middle
        const std::size_t at = pick(s.size());
        s.erase(at, pick(s.size() - at + 1));
        break;
      }
      case 4: {  // duplicate a range
        const std::size_t at = pick(s.size());
        const std::size_t n = std::min<std::size_t>(pick(s.size() - at + 1), 4096);
        s.insert(pick(s.size() + 1), s.substr(at, n));
        break;
      }
      case 5:  // a signature somewhere
        s.insert(pick(s.size() + 1), std::string(rng() & 1 ? "PK\x05\x06" : "PK\x01\x02", 4));
        break;
      default:  // random byte
        s[pick(s.size())] = static_cast<char>(rng());
        break;
    }
  }
}

TEST(ZipFuzz, MutatedArchivesNeitherCrashNorAllocateWithoutBound) {
  testing::TempDir tmp;
  const auto base = seeds(tmp.path());
  const long seconds = env_number("SORVANE_ZIP_FUZZ_SECONDS", 3);
  const auto seed = static_cast<std::uint64_t>(env_number("SORVANE_ZIP_FUZZ_SEED", 20'261'213));
  std::mt19937_64 rng(seed);
  const fs::path target = tmp / "case.zip";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::size_t runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string s = base[runs % base.size()];
    mutate(s, rng);
    testing::write_all(target, s);
    test::reset_peak_allocation();
    (void)read_everything(target);
    const std::size_t peak = test::peak_allocation();
    // The directory, an entry and the names are each bounded by the file; the entry list by
    // its 46-byte headers; the deflate stream by its fixed buffers.
    ASSERT_LE(peak, 4 * s.size() + (1u << 20))
        << "run " << runs << " (seed " << seed << ") file of " << s.size() << " bytes";
    ++runs;
  }
  RecordProperty("runs", static_cast<int>(runs));
  EXPECT_GT(runs, 100u);
}

}  // namespace
}  // namespace sorvane::portable
