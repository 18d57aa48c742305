// Helpers of the archive tests: running the other ZIP tools (Info-ZIP, Python's zipfile) and the
// fixture scripts, and reading their JSON answers. Main test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include "portable/zip.hpp"
#include "support/test_env.hpp"
#include "util/json.hpp"

namespace sorvane::portable::test {

struct Ran {
  int rc = -1;
  std::string out;
};

// Runs a shell command line (paths in it are single-quoted by `q`) and collects its stdout.
inline Ran run_sh(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string q(const std::filesystem::path& p) {
  std::string s = "'";
  for (char c : p.string()) {
    if (c == '\'') s += "'\\''";
    else s += c;
  }
  return s + "'";
}

inline std::filesystem::path fixture_dir() {
  return testing::source_dir() / "tests/fixtures/zip";
}

// What Python's zipfile finds in an archive (see tests/fixtures/zip/zip_info.py).
inline util::Json python_zip_info(const std::filesystem::path& archive) {
  const Ran r = run_sh("python3 " + q(fixture_dir() / "zip_info.py") + " " + q(archive));
  EXPECT_EQ(r.rc, 0) << r.out;
  auto j = util::parse_json(r.out);
  EXPECT_TRUE(j.is_ok()) << r.out;
  return j.is_ok() ? j.value() : util::Json();
}

// Hand-built archives, for what our writer (rightly) never writes: deflated entries, hostile
// names, sizes that lie.
struct RawEntry {
  std::string name;
  std::string data;           // the bytes as stored in the file (compressed for method 8)
  std::uint16_t method = 0;
  std::uint64_t size = 0;     // the declared uncompressed size
  std::uint32_t crc = 0;      // the declared CRC-32 of a deflated entry (a stored one's is computed)
};
// A stored entry that tells the truth about its size.
inline RawEntry stored(std::string name, std::string data) {
  const std::uint64_t n = data.size();
  return RawEntry{std::move(name), std::move(data), 0, n};
}
inline void raw16(std::string& o, std::uint32_t v) {
  o.push_back(static_cast<char>(v & 0xFF));
  o.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void raw32(std::string& o, std::uint32_t v) {
  raw16(o, v & 0xFFFF);
  raw16(o, v >> 16);
}
inline std::string raw_zip(const std::vector<RawEntry>& entries) {
  std::string body, cd;
  for (const auto& e : entries) {
    const auto offset = static_cast<std::uint32_t>(body.size());
    const std::uint32_t crc = e.method == 0 ? zip_crc32(std::string_view(e.data)) : e.crc;
    raw32(body, 0x04034B50);
    for (std::uint32_t v : {20u, 0u, std::uint32_t{e.method}, 0u, 0x21u}) raw16(body, v);
    raw32(body, crc);
    raw32(body, static_cast<std::uint32_t>(e.data.size()));
    raw32(body, static_cast<std::uint32_t>(e.size));
    raw16(body, static_cast<std::uint32_t>(e.name.size()));
    raw16(body, 0);
    body += e.name;
    body += e.data;
    raw32(cd, 0x02014B50);
    for (std::uint32_t v : {20u, 20u, 0u, std::uint32_t{e.method}, 0u, 0x21u}) raw16(cd, v);
    raw32(cd, crc);
    raw32(cd, static_cast<std::uint32_t>(e.data.size()));
    raw32(cd, static_cast<std::uint32_t>(e.size));
    raw16(cd, static_cast<std::uint32_t>(e.name.size()));
    for (int i = 0; i < 4; ++i) raw16(cd, 0);
    raw32(cd, 0);
    raw32(cd, offset);
    cd += e.name;
  }
  std::string out = body + cd;
  raw32(out, 0x06054B50);
  raw16(out, 0);
  raw16(out, 0);
  raw16(out, static_cast<std::uint32_t>(entries.size()));
  raw16(out, static_cast<std::uint32_t>(entries.size()));
  raw32(out, static_cast<std::uint32_t>(cd.size()));
  raw32(out, static_cast<std::uint32_t>(body.size()));
  raw16(out, 0);
  return out;
}

// Overwrites a little-endian field of the `index`-th central directory header of `zip` (at `at`
// bytes into the header; `width` 2 or 4), and the same field of its local header when `local_at`
// is given.
inline void patch_central(std::string& zip, int index, std::size_t at, std::size_t width, std::uint32_t value,
                         std::optional<std::size_t> local_at = std::nullopt) {
  const std::string sig("PK\x01\x02", 4);
  std::size_t pos = zip.find(sig);
  for (int i = 0; i < index; ++i) pos = zip.find(sig, pos + 4);
  auto put = [&](std::size_t where) {
    for (std::size_t b = 0; b < width; ++b) zip[where + b] = static_cast<char>((value >> (8 * b)) & 0xFF);
  };
  put(pos + at);
  if (local_at) {
    const auto u = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(zip[pos + 42 + k])); };
    const std::uint32_t local = u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
    put(local + *local_at);
  }
}

// The largest single allocation (operator new) since the last reset, across all threads of the
// test binary (the counting operator new lives in unit_fuzz.cpp).
void reset_peak_allocation();
std::size_t peak_allocation();

}  // namespace sorvane::portable::test
