// The ZIP writer and reader: the safe-name rule, DOS time stamps, the writer's refusals and
// limits, archives we write checked by Info-ZIP unzip and Python's zipfile, archives those tools
// write read by ours (stored by exact name, deflated through the entry stream), the crafted
// damaged archives of tests/fixtures/zip, and the deflate stream's caps.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <random>

#include "portable/tools.hpp"
#include "portable/zip.hpp"
#include "portable/zip_stream.hpp"
#include "support/test_env.hpp"

namespace sorvane::portable {
namespace {

namespace fs = std::filesystem;
using test::q;
using test::run_sh;

// Exercises the ZIP writer, the central-directory reader, direct entry reads and the streaming
// entry reader, each test building its archive in a temporary folder. Archives flow in both
// directions: ours are written with write_zip and then read back by our reader, by unzip and by
// Python, while archives from other tools or hand-built by test::raw_zip are read by ours. Stored
// entries are read whole with read_zip_entry, and deflated entries go through ZipEntryReader, so
// stream_all wraps that reader. Damage is made by patching header fields or by generator scripts,
// and each refusal is checked by its error code and exact detail text.
std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// Deterministic for a given seed, so a failure repeats; every byte value can appear, which makes
// the data effectively incompressible.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Writes `members` (name, bytes) with our writer at time `t`.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members,
               std::int64_t t = 1'700'000'000) {
  // The size and CRC-32 go to zip_begin_entry before any body bytes are written, so each member's
  // CRC is computed up front from the whole string.
  auto w = zip_create(path.string());
  ASSERT_TRUE(w.is_ok());
  for (const auto& [name, data] : members) {
    ASSERT_TRUE(zip_begin_entry(w.value(), name, data.size(), zip_crc32(data), t).is_ok()) << name;
    // In pieces, so the body crosses the writer's buffer in several ways.
    std::size_t at = 0, step = 1;
    while (at < data.size()) {
      const std::size_t n = std::min(step, data.size() - at);
      ASSERT_TRUE(zip_write(w.value(), std::string_view(data).substr(at, n)).is_ok());
      at += n;
      // Piece sizes run 1, 10, 73, 514, 3601, and so on, so each member's body arrives in small,
      // medium and large writes.
      step = step * 7 + 3;
    }
    ASSERT_TRUE(zip_end_entry(w.value()).is_ok());
  }
  // The writer is moved into zip_finish, so it cannot be used after finishing.
  ASSERT_TRUE(zip_finish(std::move(w).value()).is_ok());
}

// The whole content of an entry through the streaming reader.
util::Result<std::string, std::error_code> stream_all(ZipArchive& a, const ZipEntry& e,
                                                      std::size_t chunk = 65536) {
  // The ZipError from a failed open is replaced here by io_error, so callers that need the open's
  // exact error call ZipEntryReader::open themselves.
  auto r = ZipEntryReader::open(a, e);
  if (r.is_err()) return util::Err{std::make_error_code(std::errc::io_error)};
  std::string out;
  std::vector<std::uint8_t> buf(chunk);
  while (true) {
    auto n = r.value().read(buf);
    if (n.is_err()) return util::Err{n.error()};
    // A read that returns zero bytes marks the end of the entry; an error stops the loop and
    // discards what was gathered.
    if (n.value() == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), n.value());
  }
  return util::Ok{std::move(out)};
}

TEST(ZipNames, SafeNameRule) {
  using namespace std::string_view_literals;
  // Refused names: empty, absolute, with a ".." path component, with an embedded NUL, with a colon
  // after a single letter, and with a backslash.
  for (std::string_view bad : {""sv, "/etc/x"sv, "a/../b"sv, "../"sv, ".."sv,
                               "x/.."sv, "a\0b"sv, "C:x"sv, "a\\b"sv}) {
    EXPECT_FALSE(is_safe_entry_name(bad)) << bad;
  }
  // Accepted names show that only a whole ".." component counts: "..b", "..." and "a/.../b" pass,
  // as do ".", doubled slashes, a trailing slash, a colon elsewhere and a newline.
  for (std::string_view good : {"a/..b"sv, "./a"sv, "a//b"sv, "dir/"sv,
                                "att/0123456789abcdef.png"sv, "..."sv, "a/.../b"sv, "ab:c"sv,
                                "x\n"sv}) {
    EXPECT_TRUE(is_safe_entry_name(good)) << good;
  }
}

TEST(ZipTime, DosStampsAndChecksum) {
  struct Case {
    std::int64_t t;
    std::uint16_t date, time;
  } cases[] = {
      {0, 0x0021, 0},                  // 1970 is written as 1980-01-01
      {315'532'800, 0x0021, 0},        // 1980-01-01 00:00:00
      {-1, 12 * 32 + 31, 49'021},      // 1969-12-31 23:59:59: year raised, rest kept
      {1'709'208'000, 22'621, 24'576}, // 2024-02-29 12:00:00
      {1'700'000'000, 22'382, 45'482}, // 2023-11-14 22:13:20
      {4'102'444'799, 61'343, 49'021}, // 2099-12-31 23:59:59
  };
  for (const auto& c : cases) {
    // DosStamp takes its fields as time first, then date.
    EXPECT_EQ(dos_stamp(c.t), (DosStamp{c.time, c.date})) << c.t;
  }
  EXPECT_EQ(zip_crc32(std::string_view("")), 0u);
  // 0xCBF43926 is the standard CRC-32 check value for "123456789".
  EXPECT_EQ(zip_crc32(std::string_view("123456789")), 0xCBF43926u);
  // The second argument continues a running CRC, so hashing "12345" and then "6789" gives the same
  // result as hashing the whole string.
  EXPECT_EQ(zip_crc32(std::string_view("6789"), zip_crc32(std::string_view("12345"))), 0xCBF43926u);
}

// Our archive: read back by our reader, tested and extracted by unzip, read by Python.
TEST(ZipWriter, OurArchiveReadsBackEverywhere) {
  testing::TempDir tmp;
  const fs::path zip = tmp / "ours.zip";
  const std::vector<std::pair<std::string, std::string>> members = {
      {"records.jsonl", "{\"a\":1}\n{\"b\":2}\n"},
      {"README.txt", "read me\n"},
      {"att/0123456789abcdef.png", random_bytes(300'000, 1)},
      {"empty.bin", ""},
      {"deep/er/x.txt", std::string(9000, 'x')},
  };
  // The members cover a small text file, a 300,000-byte random body, an empty entry and a nested
  // path, all with the default time 1'700'000'000.
  write_zip(zip, members);

  auto a = read_central_directory(zip.string());
  ASSERT_TRUE(a.is_ok()) << a.error().detail;
  ASSERT_EQ(a.value().entries.size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(a.value().entries[i].name, members[i].first);
    EXPECT_EQ(a.value().entries[i].size, members[i].second.size());
    // Method 0 means stored: this writer does not compress.
    EXPECT_EQ(a.value().entries[i].method, 0);
    auto bytes = read_zip_entry(a.value(), members[i].first);
    ASSERT_TRUE(bytes.is_ok());
    EXPECT_EQ(text_of(bytes.value()), members[i].second);
  }

  // unzip -t checks every entry's CRC-32 without extracting anything.
  const auto t = run_sh("unzip -t " + q(zip) + " 2>&1");
  EXPECT_EQ(t.rc, 0) << t.out;
  EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;
  const auto x = run_sh("cd " + q(tmp.path()) + " && mkdir out && cd out && unzip -q " + q(zip) +
                        " 2>&1");
  ASSERT_EQ(x.rc, 0) << x.out;
  for (const auto& [name, data] : members) {
    EXPECT_EQ(testing::read_all(tmp.path() / "out" / name), data) << name;
  }

  const auto info = test::python_zip_info(zip);
  // Python's testzip returns None, parsed here as JSON null, when no member fails its CRC check.
  EXPECT_TRUE(info["testzip"].is_null());
  ASSERT_EQ(info["members"].size(), members.size());
  for (const auto& m : info["members"]) {
    EXPECT_EQ(m["method"], 0);
    // Flags 0 means no data descriptor and no encryption bit, which is possible because the sizes
    // and CRC are known at zip_begin_entry.
    EXPECT_EQ(m["flags"], 0);
    // 1'700'000'000 has an even number of seconds, so the two-second DOS resolution keeps 22:13:20
    // exactly.
    EXPECT_EQ(m["date_time"], util::Json::parse("[2023,11,14,22,13,20]"));
  }
}

TEST(ZipWriter, ZeroByteEntryHasZeroSizeAndCrcInBothHeaders) {
  testing::TempDir tmp;
  write_zip(tmp / "z.zip", {{"e", ""}});
  const std::string b = testing::read_all(tmp / "z.zip");
  // 30-byte local header plus a 1-byte name, a 46-byte central header plus the name again, and a
  // 22-byte end record, for 100 bytes with no body.
  ASSERT_EQ(b.size(), 30u + 1 + 46 + 1 + 22);
  auto u32 = [&](std::size_t at) { return std::uint32_t(std::uint8_t(b[at])) |
                                          std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
                                          std::uint32_t(std::uint8_t(b[at + 2])) << 16 |
                                          std::uint32_t(std::uint8_t(b[at + 3])) << 24; };
  // In the local header, offsets 14, 18 and 22 hold the CRC-32, the compressed size and the
  // uncompressed size.
  EXPECT_EQ(u32(14), 0u);
  EXPECT_EQ(u32(18), 0u);
  EXPECT_EQ(u32(22), 0u);
  // The central header starts right after the 31-byte local part, since the body is empty.
  const std::size_t c = 31;
  EXPECT_EQ(u32(c), 0x02014B50u);
  // In the central header the same three fields sit 16, 20 and 24 bytes in.
  EXPECT_EQ(u32(c + 16), 0u);
  EXPECT_EQ(u32(c + 20), 0u);
  EXPECT_EQ(u32(c + 24), 0u);
}

TEST(ZipWriter, RefusalsAndMisuse) {
  testing::TempDir tmp;
  // .value() is used without a check; a failed create here would throw or abort rather than report
  // a test failure.
  auto w = zip_create((tmp / "r.zip").string()).value();

  auto unsafe = zip_begin_entry(w, "../x.png", 1, 0, 0);
  ASSERT_TRUE(unsafe.is_err());
  EXPECT_EQ(unsafe.error(), (ZipError{ZipError::Kind::UnsafeName, "../x.png"}));
  // A refused begin writes nothing, so the file offset stays at 0.
  EXPECT_EQ(w.offset(), 0u);

  // 4'294'967'296 is 2^32, one past the largest value the 32-bit size field can hold.
  auto big = zip_begin_entry(w, "big", 4'294'967'296ULL, 0, 0);
  ASSERT_TRUE(big.is_err());
  EXPECT_EQ(zip_error_code(big.error()), "too_large");
  EXPECT_EQ(big.error().detail,
            "entry 'big' is 4294967296 bytes — this writer has no ZIP64 support (4 GiB limit)");
  // A name of 65,536 bytes is one past the 16-bit name-length field's maximum.
  auto long_name = zip_begin_entry(w, std::string(65'536, 'n'), 0, 0, 0);
  ASSERT_TRUE(long_name.is_err());
  EXPECT_EQ(zip_error_code(long_name.error()), "too_large");
  EXPECT_EQ(w.offset(), 0u);

  // Ending with no open entry is reported as corrupt, not ignored.
  auto end = zip_end_entry(w);
  ASSERT_TRUE(end.is_err());
  EXPECT_EQ(end.error(), ZipError::corrupt("end without begin"));

  // One byte short: the entry is dropped, its bytes stay unreferenced.
  ASSERT_TRUE(zip_begin_entry(w, "short", 3, 0, 0).is_ok());
  ASSERT_TRUE(zip_write(w, std::string_view("ab")).is_ok());
  // The mismatch is reported at end time; the two bytes already written stay in the file but no
  // central record names them.
  auto mismatch = zip_end_entry(w);
  ASSERT_TRUE(mismatch.is_err());
  EXPECT_EQ(mismatch.error(), ZipError::corrupt("declared size did not match the body"));
  ASSERT_TRUE(zip_begin_entry(w, "kept", 1, zip_crc32(std::string_view("k")), 0).is_ok());
  ASSERT_TRUE(zip_write(w, std::string_view("k")).is_ok());
  ASSERT_TRUE(zip_end_entry(w).is_ok());
  // The largest size there is, declared and left open.
  ASSERT_TRUE(zip_begin_entry(w, "max", 4'294'967'295ULL, 0, 0).is_ok());
  // The entry declared at 4'294'967'295 (0xFFFFFFFF) was accepted at begin; the finish then fails
  // only because that entry is still open.
  auto open = zip_finish(std::move(w));
  ASSERT_TRUE(open.is_err());
  EXPECT_EQ(open.error(), ZipError::corrupt("finish with an entry still open"));

  // A finish that went right, over the same steps without the open entry.
  auto w2 = zip_create((tmp / "r2.zip").string()).value();
  ASSERT_TRUE(zip_begin_entry(w2, "short", 3, 0, 0).is_ok());
  ASSERT_TRUE(zip_write(w2, std::string_view("ab")).is_ok());
  ASSERT_TRUE(zip_end_entry(w2).is_err());
  ASSERT_TRUE(zip_begin_entry(w2, "kept", 1, zip_crc32(std::string_view("k")), 0).is_ok());
  ASSERT_TRUE(zip_write(w2, std::string_view("k")).is_ok());
  ASSERT_TRUE(zip_end_entry(w2).is_ok());
  ASSERT_TRUE(zip_finish(std::move(w2)).is_ok());
  // Reading r2.zip back shows that the dropped "short" entry left no central record and that
  // "kept" still reads correctly after the stray bytes.
  auto a = read_central_directory((tmp / "r2.zip").string());
  ASSERT_TRUE(a.is_ok());
  ASSERT_EQ(a.value().entries.size(), 1u);
  EXPECT_EQ(a.value().entries[0].name, "kept");
  EXPECT_EQ(text_of(read_zip_entry(a.value(), "kept").value()), "k");
  // unzip must also accept the unreferenced bytes that sit between the entries.
  EXPECT_EQ(run_sh("unzip -tq " + q(tmp / "r2.zip") + " >/dev/null 2>&1").rc, 0);

  auto nowhere = zip_create((tmp / "missing" / "x.zip").string());
  ASSERT_TRUE(nowhere.is_err());
  // The error text follows the "(os error N)" form; 2 is ENOENT, raised because the parent folder
  // does not exist.
  EXPECT_EQ(nowhere.error(), ZipError::io("No such file or directory (os error 2)"));
}

// The writer makes its own file: whatever already stands under the name (a file, a link to a
// file, a link to nowhere) is neither written through nor reused, and is left as it was.
TEST(ZipWriter, NeverFollowsOrReusesAnExistingName) {
  testing::TempDir tmp;
  const fs::path victim = tmp / "victim.txt";
  testing::write_all(victim, "someone else's file");
  struct Row {
    const char* why;
    std::function<void(const fs::path&)> place;
  };
  const std::vector<Row> rows = {
      {"a file", [](const fs::path& p) { testing::write_all(p, "an earlier archive"); }},
      {"a link to a file", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"a link to nowhere", [&](const fs::path& p) { fs::create_symlink(tmp / "nowhere.zip", p); }},
  };
  for (const auto& row : rows) {
    const fs::path path = tmp / "taken.zip";
    // Clears the previous row's file or link; symlink_status is used below so that links are
    // inspected themselves, not their targets.
    fs::remove(path);
    row.place(path);
    const auto before = fs::symlink_status(path).type();
    // For a link, the link text is recorded, so a dangling link can be compared without following
    // it.
    const std::string held = fs::is_symlink(path) ? fs::read_symlink(path).string() : testing::read_all(path);
    auto w = zip_create(path.string());
    ASSERT_TRUE(w.is_err()) << row.why;
    // Errno 17 is EEXIST: the create must fail outright rather than open, truncate or follow
    // whatever is already there.
    EXPECT_EQ(w.error(), ZipError::io("File exists (os error 17)")) << row.why;
    EXPECT_EQ(fs::symlink_status(path).type(), before) << row.why;
    EXPECT_EQ(fs::is_symlink(path) ? fs::read_symlink(path).string() : testing::read_all(path), held) << row.why;
  }
  EXPECT_EQ(testing::read_all(victim), "someone else's file");
  // The dangling link's target must not have been created through the link.
  EXPECT_FALSE(fs::exists(tmp / "nowhere.zip"));
}

TEST(ZipWriter, EntryCountLimit) {
  testing::TempDir tmp;
  // 65,535 is the largest count the 16-bit entry fields of the end record can hold, and 65,536 is
  // one past it.
  for (std::size_t count : {65'535u, 65'536u}) {
    const fs::path path = tmp / ("n" + std::to_string(count) + ".zip");
    auto w = zip_create(path.string()).value();
    for (std::size_t i = 0; i < count; ++i) {
      // Entries are empty and named by their index, so the last of 65,535 is "65534".
      ASSERT_TRUE(zip_begin_entry(w, std::to_string(i), 0, 0, 0).is_ok());
      ASSERT_TRUE(zip_end_entry(w).is_ok());
    }
    // Every begin and end succeeds even past the limit; the count is refused only at finish.
    auto done = zip_finish(std::move(w));
    if (count == 65'535) {
      ASSERT_TRUE(done.is_ok());
      auto a = read_central_directory(path.string());
      ASSERT_TRUE(a.is_ok());
      EXPECT_EQ(a.value().entries.size(), 65'535u);
      EXPECT_EQ(a.value().entries.back().name, "65534");
    } else {
      ASSERT_TRUE(done.is_err());
      EXPECT_EQ(done.error(),
                (ZipError{ZipError::Kind::TooLarge,
                          "65536 entries exceeds the ZIP32 65535-entry limit (no ZIP64 support)"}));
    }
  }
}

// Every case of the crafted archives (tests/fixtures/zip/make_error_archives.py).
TEST(ZipReader, CraftedArchives) {
  testing::TempDir tmp;
  // The generator script writes the archives into tmp and prints a JSON list of cases, each with a
  // file, an op and the expected names, codes, details or content.
  const auto made = run_sh("python3 " + q(test::fixture_dir() / "make_error_archives.py") + " " +
                           q(tmp.path()));
  ASSERT_EQ(made.rc, 0);
  const auto cases = util::Json::parse(made.out);
  // A lower bound on the case count, so that a generator printing too few cases fails here instead
  // of passing quietly.
  ASSERT_GE(cases.size(), 15u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c["file"].get<std::string>());
    const std::string path = (tmp / c["file"].get<std::string>()).string();
    const std::string op = c["op"];
    if (op == "import") continue;  // the archive read's own test takes these
    auto a = read_central_directory(path);
    // An "open" case with a code expects the central-directory read itself to fail with that code
    // and detail.
    if (op == "open" && c.contains("code")) {
      ASSERT_TRUE(a.is_err());
      EXPECT_EQ(zip_error_code(a.error()), c["code"].get<std::string>());
      EXPECT_EQ(a.error().detail, c["detail"].get<std::string>());
      continue;
    }
    ASSERT_TRUE(a.is_ok()) << a.error().detail;
    if (c.contains("entries")) {
      std::vector<std::string> names;
      for (const auto& e : a.value().entries) names.push_back(e.name);
      EXPECT_EQ(names, c["entries"].get<std::vector<std::string>>());
    }
    if (c.contains("refused")) {
      EXPECT_EQ(a.value().refused_names, c["refused"].get<std::vector<std::string>>());
    }
    if (op == "read") {
      // Peak allocation is reset just before the read so the bound below measures only this
      // entry's read.
      test::reset_peak_allocation();
      auto r = read_zip_entry(a.value(), c["entry"].get<std::string>());
      // A size the file cannot hold is refused before anything is allocated for it.
      EXPECT_LE(test::peak_allocation(), fs::file_size(path) + 4096);
      if (c.contains("code")) {
        ASSERT_TRUE(r.is_err());
        EXPECT_EQ(zip_error_code(r.error()), c["code"].get<std::string>());
        EXPECT_EQ(r.error().detail, c["detail"].get<std::string>());
      } else {
        ASSERT_TRUE(r.is_ok()) << r.error().detail;
        EXPECT_EQ(text_of(r.value()), c["content"].get<std::string>());
      }
    }
  }
  auto missing = read_central_directory((tmp / "nothing-here.zip").string());
  ASSERT_TRUE(missing.is_err());
  EXPECT_EQ(missing.error(), ZipError::io("No such file or directory (os error 2)"));
  // Opening a folder as an archive must fail with the io code.
  auto folder = read_central_directory(tmp.path().string());
  ASSERT_TRUE(folder.is_err());
  EXPECT_EQ(zip_error_code(folder.error()), "io");
}

// Archives of Info-ZIP zip and Python's zipfile, stored and deflated, data descriptors, folder
// entries and extra fields included.
TEST(ZipReader, ArchivesOfOtherTools) {
  testing::TempDir tmp;
  const auto made = run_sh(q(test::fixture_dir() / "make_tool_archives.sh") + " " + q(tmp.path()) +
                           " 2>&1");
  ASSERT_EQ(made.rc, 0) << made.out;
  const std::vector<std::string> files = {"hello.txt", "run.sh", "sub/empty.txt",
                                          "sub/random.bin", "sub/deeper/text.txt"};
  // The archives cover Info-ZIP stored and deflated, a streamed archive and Python-stored, all
  // built from the same tree.
  for (const std::string archive : {"stored.zip", "deflated.zip", "stream.zip", "py_stored.zip"}) {
    SCOPED_TRACE(archive);
    auto a = read_central_directory((tmp / archive).string());
    ASSERT_TRUE(a.is_ok()) << a.error().detail;
    std::vector<std::string> names;
    for (const auto& e : a.value().entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    auto sorted = files;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names, sorted);  // "sub/" and "sub/deeper/" folder entries are skipped
    EXPECT_TRUE(a.value().refused_names.empty());
    for (const auto& e : a.value().entries) {
      const std::string want = testing::read_all(tmp / "tree" / e.name);
      auto direct = read_zip_entry(a.value(), e.name);
      // read_zip_entry reads only stored entries; any other method is refused with Compressed
      // carrying the entry name, while the stream below handles both.
      if (e.method == 0) {
        ASSERT_TRUE(direct.is_ok()) << e.name;
        EXPECT_EQ(text_of(direct.value()), want) << e.name;
      } else {
        ASSERT_TRUE(direct.is_err());
        EXPECT_EQ(direct.error(), (ZipError{ZipError::Kind::Compressed, e.name}));
      }
      // A 1000-byte chunk forces many reads for each entry.
      auto streamed = stream_all(a.value(), e, 1000);
      ASSERT_TRUE(streamed.is_ok()) << e.name;
      EXPECT_EQ(streamed.value(), want) << e.name;
    }
    if (archive == "stored.zip" || archive == "deflated.zip") {
      // Info-ZIP records the Unix host and the file modes.
      for (const auto& e : a.value().entries) {
        // The high byte of "version made by" is the host system, and 3 is Unix.
        EXPECT_EQ(e.made_by >> 8, 3) << e.name;
        // For Unix hosts the high 16 bits of the external attributes hold the file mode, and 0777
        // keeps only the permission bits.
        const unsigned mode = (e.external_attr >> 16) & 0777;
        // Entries other than run.sh and hello.txt are compared with their own mode, so only those
        // two are pinned.
        EXPECT_EQ(mode, e.name == "run.sh" ? 0755u : e.name == "hello.txt" ? 0644u : mode)
            << e.name;
      }
    }
  }
}

// Raw deflate of `data`, ended by a final block.
std::string deflate_raw(const std::string& data) {
  z_stream z{};
  // Level 9, with negative window bits of -15 for a raw deflate stream that has no zlib header or
  // trailer, which is the form ZIP entries store.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound plus slack lets a single Z_FINISH call complete; the EXPECT below checks that it
  // did.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // total_out gives the compressed length, and the unused tail of the buffer is cut off.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A raw deflate stream of `gib` GiB of zeros in about a thousandth of that: one fully flushed
// block of 1 MiB repeated (it refers to nothing before it), then an empty final block.
std::string zero_bomb(std::uint64_t mib) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The whole 1 MiB of zeros compresses into well under the 64 KiB output buffer.
  std::string zeros(1 << 20, '\0');
  std::string block(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(block.data());
  z.avail_out = static_cast<uInt>(block.size());
  // Z_FULL_FLUSH ends the data on a byte boundary, leaves the block non-final and resets the
  // dictionary, so copies of the block can be joined end to end.
  EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  EXPECT_EQ(z.avail_in, 0u);
  block.resize(z.total_out);
  deflateEnd(&z);
  std::string out;
  out.reserve(block.size() * mib + 5);
  for (std::uint64_t i = 0; i < mib; ++i) out += block;
  // The stream ends with the empty final block described above.
  out += std::string("\x01\x00\x00\xff\xff", 5);
  return out;
}

TEST(ZipEntryStream, DeflateBombIsCutAtTheDeclaredSize) {
  testing::TempDir tmp;
  // 10 × 1024 copies of a 1 MiB block inflate to 10 GiB.
  const std::string bomb = zero_bomb(10 * 1024);  // 10 GiB of zeros, about 10 MB compressed
  testing::write_all(tmp / "bomb.zip",
                     test::raw_zip({{"bomb.bin", bomb, 8, 8u << 20}, {"ok", "k", 0, 1}}));
  auto a = read_central_directory((tmp / "bomb.zip").string());
  ASSERT_TRUE(a.is_ok());
  const auto started = std::chrono::steady_clock::now();
  test::reset_peak_allocation();
  auto r = ZipEntryReader::open(a.value(), a.value().entries[0]);
  ASSERT_TRUE(r.is_ok());
  std::vector<std::uint8_t> buf(65536);
  std::uint64_t total = 0;
  while (true) {
    auto n = r.value().read(buf);
    ASSERT_TRUE(n.is_ok());
    if (n.value() == 0) break;
    total += n.value();
  }
  EXPECT_EQ(total, 8u << 20);
  EXPECT_EQ(r.value().produced(), 8u << 20);
  // A peak under 128 KiB shows that the output is not gathered in memory while reading.
  EXPECT_LT(test::peak_allocation(), 128u * 1024);
  // Finishing within 5 seconds shows that inflation stops at the declared size instead of running
  // through 10 GiB.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(read_zip_entry(a.value(), "bomb.bin").error().kind, ZipError::Kind::Compressed);
}

TEST(ZipEntryStream, ShortDamagedAndUnknownEntries) {
  testing::TempDir tmp;
  // The random prefix keeps the data from compressing to almost nothing, while the long run of 'a'
  // compresses well, so the deflate stream has both kinds of block.
  const std::string text = random_bytes(5000, 7) + std::string(50'000, 'a');
  const std::string packed = deflate_raw(text);
  testing::write_all(
      tmp / "s.zip",
      test::raw_zip({
          {"whole", packed, 8, text.size()},
          {"declares-more", packed, 8, text.size() * 2},           // a short entry
          {"truncated", packed.substr(0, packed.size() / 2), 8, text.size()},
          {"damaged", std::string("\x07\x00\x00\x00", 4), 8, 100},  // reserved block type
          {"stored-over", "abc", 0, 10},  // runs into the next header: 10 bytes, no more
          {"lzma", "xx", 14, 2},
      }));
  auto a = read_central_directory((tmp / "s.zip").string()).value();
  auto entry = [&](std::string_view n) { return *a.find(n); };
  EXPECT_EQ(stream_all(a, entry("whole")).value(), text);
  // When the size is declared larger than the data, the stream ends where deflate ends and yields
  // just the real text, with no error.
  EXPECT_EQ(stream_all(a, entry("declares-more")).value(), text);
  auto truncated = stream_all(a, entry("truncated"));
  ASSERT_TRUE(truncated.is_ok());
  EXPECT_LT(truncated.value().size(), text.size());
  // A truncated stream ends without error after a prefix of the text.
  EXPECT_EQ(truncated.value(), text.substr(0, truncated.value().size()));
  auto damaged = stream_all(a, entry("damaged"));
  ASSERT_TRUE(damaged.is_err());
  // An undecodable deflate block surfaces as invalid_argument, passed through stream_all
  // unchanged.
  EXPECT_EQ(damaged.error(), std::make_error_code(std::errc::invalid_argument));
  const std::string over = stream_all(a, entry("stored-over")).value();
  EXPECT_EQ(over.size(), 10u);
  // A stored entry is read to its declared 10 bytes, so the next local header's "PK" signature
  // follows "abc".
  EXPECT_EQ(over.substr(0, 5), std::string("abcPK", 5));
  // A stored entry declaring more than the file holds stops at the file's end.
  ZipEntry past = entry("whole");
  past.method = 0;
  // A stored entry with 0xFFFFFFFF declared is read from its data start until the file ends.
  past.size = 0xFFFFFFFF;
  const auto rest = stream_all(a, past);
  ASSERT_TRUE(rest.is_ok());
  // The result is shorter than the file because the headers before whole's data are not included.
  EXPECT_LT(rest.value().size(), fs::file_size(tmp / "s.zip"));
  EXPECT_EQ(rest.value().substr(0, packed.size()), packed);
  auto lzma = ZipEntryReader::open(a, entry("lzma"));
  ASSERT_TRUE(lzma.is_err());
  // Method 14 is not supported by the stream, so it is refused at open with Compressed and the
  // entry name.
  EXPECT_EQ(lzma.error(), (ZipError{ZipError::Kind::Compressed, "lzma"}));
}

// Where this reader deliberately refuses what a lenient one would take: ZIP64 markers, content
// that fails its CRC-32, encrypted entries, and entries sharing the file's bytes; folder names
// are kept for the extractor, and lookups go through the name index.
TEST(ZipReader, SoundRefusals) {
  testing::TempDir tmp;
  // base holds four entries: a.txt, b.txt, a folder entry and a second b.txt.
  const std::string base = test::raw_zip({test::stored("a.txt", "alpha"), test::stored("b.txt", "bravo"),
                                          test::stored("dir/", ""), test::stored("b.txt", "second b")});
  auto write = [&](const std::string& name, const std::string& bytes) {
    testing::write_all(tmp / name, bytes);
    return (tmp / name).string();
  };
  auto good = read_central_directory(write("good.zip", base));
  ASSERT_TRUE(good.is_ok());
  EXPECT_EQ(good.value().directories, std::vector<std::string>{"dir/"});
  // With a name repeated, lookups return the first entry of that name.
  EXPECT_EQ(text_of(read_zip_entry(good.value(), "b.txt").value()), "bravo");  // the first of that name
  EXPECT_TRUE(check_entry_layout(good.value()).is_ok());

  struct Row {
    const char* why;
    std::size_t at, width;
    std::uint32_t value;
    // When set, the same value is also written at this offset of the entry's local header.
    std::optional<std::size_t> local_at;
    const char* opened;  // the open's failure, or null
    const char* read;    // read_zip_entry("a.txt")'s failure code and detail
  };
  // Central-header offsets: 24 is the uncompressed size, 42 the local header offset, 16 the CRC-32
  // and 8 the flags; 6 is the flags field in the local header.
  const std::vector<Row> rows = {
      {"ZIP64 size", 24, 4, 0xFFFFFFFF, std::nullopt,
       "too_large entry 'a.txt' uses ZIP64 fields (0xFFFFFFFF) — this reader has no ZIP64 support", nullptr},
      {"ZIP64 offset", 42, 4, 0xFFFFFFFF, std::nullopt,
       "too_large entry 'a.txt' uses ZIP64 fields (0xFFFFFFFF) — this reader has no ZIP64 support", nullptr},
      {"CRC-32", 16, 4, 0x12345678, std::nullopt, nullptr, "corrupt entry 'a.txt' does not match its CRC-32"},
      {"encrypted", 8, 2, 1, 6, nullptr, "compressed a.txt (encrypted)"},
      {"strong encryption", 8, 2, 0x40, 6, nullptr, "compressed a.txt (encrypted)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    std::string bytes = base;
    // Each row patches only entry 0 (a.txt) of a fresh copy of base.
    test::patch_central(bytes, 0, r.at, r.width, r.value, r.local_at);
    auto a = read_central_directory(write("row.zip", bytes));
    if (r.opened) {
      ASSERT_TRUE(a.is_err());
      EXPECT_EQ(std::string(zip_error_code(a.error())) + " " + a.error().detail, r.opened);
      continue;
    }
    ASSERT_TRUE(a.is_ok());
    auto got = read_zip_entry(a.value(), "a.txt");
    ASSERT_TRUE(got.is_err());
    EXPECT_EQ(std::string(zip_error_code(got.error())) + " " + got.error().detail, r.read);
    EXPECT_TRUE(read_zip_entry(a.value(), "b.txt").is_ok());  // the others are read as ever
    // The stream refuses the encrypted entry too, and tells a checksum that fails.
    auto stream = ZipEntryReader::open(a.value(), *a.value().find("a.txt"));
    if (std::string(r.why).find("encrypt") != std::string::npos) {
      EXPECT_TRUE(stream.is_err());
    } else {
      ASSERT_TRUE(stream.is_ok());
      std::uint8_t buf[64];
      // The loop reads to the end, since the checksum is known only once the whole entry has
      // passed through.
      while (stream.value().read(buf).value() != 0) {
      }
      EXPECT_FALSE(stream.value().checksum_matches());
    }
  }

  // A ZIP64 end record's locator just before the classic one.
  std::string zip64 = base;
  // rfind finds the last end-of-central-directory signature, and the 20-byte locator goes just
  // before it.
  const std::size_t end = zip64.rfind(std::string("PK\x05\x06", 4));
  std::string locator("PK\x06\x07", 4);
  locator.resize(20, '\0');
  zip64.insert(end, locator);
  auto with_locator = read_central_directory(write("zip64.zip", zip64));
  ASSERT_TRUE(with_locator.is_err());
  // Only the error kind is checked for the ZIP64 locator.
  EXPECT_EQ(with_locator.error().kind, ZipError::Kind::TooLarge);

  // Two names over one local header: the same bytes would be unpacked twice.
  std::string overlapping = base;
  // Entry 1, the first b.txt, is pointed at offset 0, where a.txt's local header sits.
  test::patch_central(overlapping, 1, 42, 4, 0);
  auto shared = read_central_directory(write("overlap.zip", overlapping));
  ASSERT_TRUE(shared.is_ok());
  // The directory read accepts the shared offset; check_entry_layout is what finds the overlap.
  auto layout = check_entry_layout(shared.value());
  ASSERT_TRUE(layout.is_err());
  EXPECT_EQ(layout.error(), ZipError::corrupt("entries 'a.txt' and 'b.txt' overlap"));
}

// Lookups by name: every entry found, the first of a repeated name, none for a name that is not
// there. (Reading 20,000 entries by name, beside unzip, is bench/zip_archive's.)
TEST(ZipReader, EntriesFoundByName) {
  testing::TempDir tmp;
  std::vector<test::RawEntry> entries;
  // Entries f/0 to f/999 each hold seven times their index.
  for (int i = 0; i < 1'000; ++i) entries.push_back(test::stored("f/" + std::to_string(i), std::to_string(i * 7)));
  entries.push_back(test::stored("f/5", "later"));
  testing::write_all(tmp / "many.zip", test::raw_zip(entries));
  auto a = read_central_directory((tmp / "many.zip").string());
  ASSERT_TRUE(a.is_ok());
  for (int i = 0; i < 1'000; ++i) {
    EXPECT_EQ(text_of(read_zip_entry(a.value(), "f/" + std::to_string(i)).value()), std::to_string(i * 7));
  }
  // The later duplicate "later" is ignored, so f/5 gives 5 × 7 = 35.
  EXPECT_EQ(text_of(read_zip_entry(a.value(), "f/5").value()), "35");
  // find returns a null pointer when no entry has the name.
  EXPECT_EQ(a.value().find("f/1000"), nullptr);
}

}  // namespace
}  // namespace sorvane::portable
