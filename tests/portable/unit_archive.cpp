// The timeline archive commands: the export (member order, duplicates, missing pictures, the
// size the page estimates, the target replaced only when complete), the archive read (line
// rules, picture members, refused names, failures in the reply), the picture sizes and digests,
// and the restore (types by extension, every refusal counted, files only under the pictures
// folder), with a whole export, read and restore round trip.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "portable/archive_read.hpp"
#include "portable/commands.hpp"
#include "portable/tools.hpp"
#include "portable/zip.hpp"
#include "socket/row_pictures.hpp"
#include "support/forensic_capture.hpp"
#include "support/test_env.hpp"

namespace sorvane::portable {
namespace {

namespace fs = std::filesystem;
using test::q;

// Reads a fixture picture's exact bytes from the source tree, so expectations compare against the
// same bytes the export or restore should carry.
std::string image(const std::string& name) {
  return testing::read_all(testing::source_dir() / "tests/fixtures/images" / name);
}

// Every file under `dir`, relative, with its size.
std::set<std::string> tree(const fs::path& dir) {
  // Collects paths relative to `dir`, with directories marked by a trailing slash, so two
  // snapshots of one folder can be compared as sets of names.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.insert(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
  }
  return out;
}

// Each test gets a fresh temporary folder and a pictures folder inside it, with the forensic log
// captured so the tests can check the lines the commands write.
class Archive : public ::testing::Test {
 protected:
  // The initializer reads tmp_, which works only because tmp_ is declared before env_ and so is
  // built first; the pictures folder is made here so store() can write into it at once.
  Archive() : env_("SORVANE_FORENSIC_PATH", (tmp_ / "window-forensics.log").string()) {
    fs::create_directories(pictures());
  }
  fs::path pictures() const { return tmp_ / "timeline-images"; }
  // Writes a row's picture where the commands look for it, under picture_file_stem(row) plus the
  // extension; the round trip below shows "req:1" with "png" landing as req_1.png.
  void store(const std::string& row, const std::string& ext, const std::string& bytes) {
    testing::write_all(pictures() / (socket::picture_file_stem(row) + "." + ext), bytes);
  }
  std::string zip(const std::string& name) const { return (tmp_ / name).string(); }

  testing::TempDir tmp_;
  // Made first: the log stays where it was opened; the variable then moves the pictures' folder.
  testing::ForensicCapture log_;
  testing::ScopedEnv env_;
};

TEST_F(Archive, ExportPacksWhatThePageChose) {
  store("r1", "png", image("alpha.png"));
  store("r2", "jpg", image("photo.jpg"));
  // r3 gets bytes unlike r1's, yet both rows map to the same member name below, so the archive
  // must hold only the first listed row's picture.
  store("r3", "png", "\x89PNG other");
  const std::vector<std::string> lines = {"{\"kind\":\"header\",\"count\":2}", "{\"id\":\"r1\"}",
                                          "{\"id\":\"r2\",\"text\":\"héllo\"}"};
  const std::string readme = "Timeline export ✓\n";
  // Four refs but two attachments: the aaaa name is shared by r1 and r3 and packed once, and row
  // "gone" has no stored picture, so its member is skipped. The expected member list puts aaaa
  // before bbbb, although the refs give bbbb first.
  const std::vector<AttachmentRef> refs = {{"att/bbbbbbbbbbbbbbbb.jpg", "r2"},
                                           {"att/aaaaaaaaaaaaaaaa.png", "r1"},
                                           {"att/aaaaaaaaaaaaaaaa.png", "r3"},
                                           {"att/cccccccccccccccc.png", "gone"}};
  const std::string path = zip("timeline.zip");
  const auto reply = portable_export(path, lines, readme, refs);

  // The reply's byte count must equal the finished file's real size, and no .tmp file may be left
  // beside it.
  const std::uint64_t size = fs::file_size(path);
  EXPECT_EQ(reply.dump(), "{\"ok\":true,\"value\":{\"path\":\"" + path +
                              "\",\"records\":2,\"attachments\":2,\"bytes\":" +
                              std::to_string(size) + "},\"error\":null,\"detail\":null}");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // The page's estimate: 22 + for each member 30 + 46 + twice its name + its size.
  std::uint64_t estimate = 22;
  // Each line is counted with one extra byte for the newline the export appends, matching the
  // unzip output checked below. The 76 per member is the 30-byte local header plus the 46-byte
  // central header, each carrying the name once, hence twice the name; 22 is the end record. For
  // records.jsonl, 76 + 2 × 13 = 102 bytes come on top of its data.
  std::uint64_t records_size = 0;
  for (const auto& l : lines) records_size += l.size() + 1;
  const std::pair<std::string, std::uint64_t> members[] = {
      {"records.jsonl", records_size},
      {"README.txt", readme.size()},
      {"att/aaaaaaaaaaaaaaaa.png", image("alpha.png").size()},
      {"att/bbbbbbbbbbbbbbbb.jpg", image("photo.jpg").size()}};
  for (const auto& [name, n] : members) estimate += 76 + 2 * name.size() + n;
  EXPECT_EQ(size, estimate);

  const auto info = test::python_zip_info(path);
  // A null testzip means Python's reader flagged no member, and the four names must come in the
  // order of `members`.
  EXPECT_TRUE(info["testzip"].is_null());
  ASSERT_EQ(info["members"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(info["members"][i]["name"], members[i].first);
  EXPECT_EQ(test::run_sh("unzip -p " + q(path) + " records.jsonl").out,
            lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
  EXPECT_EQ(test::run_sh("unzip -p " + q(path) + " att/aaaaaaaaaaaaaaaa.png").out,
            image("alpha.png"));  // filled from the row listed first

  // The skipped "gone" member is logged, and the summary line repeats the same counts and size as
  // the reply.
  EXPECT_TRUE(log_.contains("[portable] export: row gone picture is gone, member skipped"));
  EXPECT_TRUE(log_.contains("[portable] export wrote " + path + " (2 records, 2 pictures, " +
                            std::to_string(size) + " bytes)"));
}

// The first line is a header and is never counted: no lines and {"h"} both give 0 records, and
// {"h","a","b"} gives 2. The time stamp 1'709'208'000 read as UTC is 2024-02-29 12:00:00, which is
// the date_time expected.
TEST_F(Archive, ExportCountsAndTimeStamp) {
  struct Case {
    std::vector<std::string> lines;
    std::uint64_t records;
  } cases[] = {{{}, 0}, {{"h"}, 0}, {{"h", "a", "b"}, 2}};
  for (const auto& c : cases) {
    const std::string path = zip("n.zip");
    auto r = write_portable_archive(path, c.lines, "", {}, pictures(), 1'709'208'000);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.value().records, c.records);
    const auto info = test::python_zip_info(path);
    // Only records.jsonl and README.txt are written, since no pictures are passed; the README is
    // empty here, so its size is 0.
    ASSERT_EQ(info["members"].size(), 2u);
    EXPECT_EQ(info["members"][1]["size"], 0);
    // With no lines the records member is empty, and the CRC-32 of zero bytes is 0.
    if (c.lines.empty()) {
      EXPECT_EQ(info["members"][0]["size"], 0);
      EXPECT_EQ(info["members"][0]["crc"], 0);
    }
    EXPECT_EQ(info["members"][0]["date_time"], util::Json::parse("[2024,2,29,12,0,0]"));
  }
}

TEST_F(Archive, ExportFailuresLeaveTheTargetAsItWas) {
  store("r1", "png", image("alpha.png"));
  const std::string path = zip("keep.zip");
  testing::write_all(path, "the old archive");

  // A member name with ".." is refused before anything is written: the old file keeps its content,
  // no .tmp is left, and the failure is logged with its name.
  const auto unsafe = portable_export(path, {"h"}, "", {{"../x.png", "r1"}});
  EXPECT_EQ(unsafe.dump(),
            "{\"ok\":false,\"value\":null,\"error\":\"unsafe_name\",\"detail\":\"../x.png\"}");
  EXPECT_EQ(testing::read_all(path), "the old archive");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_TRUE(log_.contains("[portable] export FAILED — unsafe_name ../x.png"));

  // A target inside a folder that does not exist fails as io and carries the OS message in the
  // detail.
  const std::string nowhere = zip("no/such/folder/x.zip");
  const auto io = portable_export(nowhere, {"h"}, "", {});
  EXPECT_EQ(io["error"], "io");
  EXPECT_EQ(io["detail"], "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(nowhere + ".tmp"));

  // A complete archive that cannot take the target's place is not kept either.
  const std::string folder = zip("a-folder.zip");
  // The target is a folder with something inside it, so the archive is written completely but
  // moving it onto the target fails with "Is a directory"; the finished temporary copy is removed
  // as well.
  fs::create_directories(fs::path(folder) / "inside");
  const auto moved = portable_export(folder, {"h"}, "", {});
  EXPECT_EQ(moved["error"], "io");
  EXPECT_EQ(moved["detail"], "export succeeded but could not be moved into place at " + folder +
                                 ": Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(folder + ".tmp"));

  // A link planted under the temporary file's name is replaced, never written through.
  const std::string victim = zip("victim.txt");
  // A symlink planted at the temporary path points to an unrelated file; the export must replace
  // the link and not write through it, so the file behind it stays the same.
  testing::write_all(victim, "someone else's file");
  fs::create_symlink(victim, path + ".tmp");

  // Success replaces the old file.
  const auto ok = portable_export(path, {"h"}, "", {});
  EXPECT_EQ(ok["ok"], true);
  EXPECT_TRUE(read_central_directory(path).is_ok());
  EXPECT_EQ(testing::read_all(victim), "someone else's file");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(RecordLines, SplittingRules) {
  // CR, LF and CRLF all end a line, and empty or space-only lines are dropped, so this input gives
  // only "a" and "b".
  EXPECT_EQ(split_record_lines("a\r\n\r\n  \nb\r\r"), (std::vector<std::string>{"a", "b"}));
  // A line that is not blank is kept exactly as given, with its leading and trailing spaces and
  // tabs.
  EXPECT_EQ(split_record_lines("  lead\t\n\xE3\x80\x80\n{x} \n"),
            (std::vector<std::string>{"  lead\t", "{x} "}));  // U+3000 alone is blank
  // An invalid byte such as 0xFF becomes U+FFFD (EF BF BD) and does not end the line or drop it.
  EXPECT_EQ(split_record_lines("x\xFF\ny"), (std::vector<std::string>{"x\xEF\xBF\xBD", "y"}));
  EXPECT_EQ(split_record_lines(""), std::vector<std::string>{});
}

// The directory entry "att/" and the empty att/zero.png are not listed, "../evil.png" is reported
// as refused, and other.png, which lies outside att/, is neither listed nor refused. The header
// line "h" is kept among the lines here.
TEST_F(Archive, ReadArchiveListsLinesPicturesAndRefusedNames) {
  testing::write_all(tmp_ / "in.zip",
                     test::raw_zip({test::stored("records.jsonl", "h\r\n\r\nrow one\n"),
                                    test::stored("att/", ""),
                                    test::stored("att/zero.png", ""),
                                    test::stored("att/x.png", "png"),
                                    test::stored("../evil.png", "png"),
                                    test::stored("att/y.webp", "webp"),
                                    test::stored("other.png", "png")}));
  EXPECT_EQ(portable_read_archive(zip("in.zip")).dump(),
            "{\"ok\":true,\"value\":{\"lines\":[\"h\",\"row one\"],\"attachments\":[\"att/x.png\","
            "\"att/y.webp\"],\"refused_names\":[\"../evil.png\"]},\"error\":null,\"detail\":null}");

  testing::write_all(tmp_ / "no-records.zip", test::raw_zip({test::stored("README.txt", "x")}));
  EXPECT_EQ(portable_read_archive(zip("no-records.zip")).dump(),
            "{\"ok\":false,\"value\":null,\"error\":\"no_such_entry\",\"detail\":\"records.jsonl\"}");
  // A hundred bytes with no ZIP structure fail as not_a_zip with an empty detail.
  testing::write_all(tmp_ / "plain.txt", std::string(100, 'x'));
  EXPECT_EQ(portable_read_archive(zip("plain.txt")).dump(),
            "{\"ok\":false,\"value\":null,\"error\":\"not_a_zip\",\"detail\":\"\"}");
  EXPECT_TRUE(log_.contains("[portable] import read FAILED — no_such_entry records.jsonl"));
  EXPECT_TRUE(log_.contains("[portable] import read FAILED — not_a_zip "));
  // Info-ZIP deflates the records: the read says so.
  testing::write_all(tmp_ / "records.jsonl", std::string(1000, '{') + "\n");
  // Running zip inside the temporary folder keeps the member name a bare "records.jsonl"; a
  // thousand repeated bytes always deflate, so the read reports the entry as compressed.
  ASSERT_EQ(test::run_sh("cd " + q(tmp_.path()) + " && zip -q -9 deflated.zip records.jsonl").rc, 0);
  EXPECT_EQ(portable_read_archive(zip("deflated.zip"))["error"], "compressed");

  // Damaged records are refused, not imported as altered text; records that claim more than the
  // import reads are refused before anything is read.
  std::string damaged = test::raw_zip({test::stored("records.jsonl", "h\nrow one\n")});
  // The first "row one" in the bytes is the stored data, since the name does not contain it, so
  // this changes the content while the CRC-32 in both headers stays the original.
  damaged[damaged.find("row one")] = 'R';
  testing::write_all(tmp_ / "damaged.zip", damaged);
  EXPECT_EQ(portable_read_archive(zip("damaged.zip")).dump(),
            "{\"ok\":false,\"value\":null,\"error\":\"corrupt\",\"detail\":\"entry 'records.jsonl' does not "
            "match its CRC-32\"}");
  std::string huge = test::raw_zip({test::stored("records.jsonl", "h\n")});
  // Offset 24 in a central directory header is the uncompressed size, so the central header now
  // claims 2147483647 bytes; the local header is left alone.
  test::patch_central(huge, 0, 24, 4, 0x7FFFFFFF);
  testing::write_all(tmp_ / "huge.zip", huge);
  test::reset_peak_allocation();
  EXPECT_EQ(portable_read_archive(zip("huge.zip")).dump(),
            "{\"ok\":false,\"value\":null,\"error\":\"too_large\",\"detail\":\"records.jsonl is 2147483647 bytes "
            "— an archive's records are read up to 67108864 bytes\"}");
  // A peak allocation under 1 MiB shows that the claimed size was refused before any buffer of
  // that size was allocated.
  EXPECT_LT(test::peak_allocation(), 1u << 20);
}

TEST_F(Archive, PictureSizesAndDigests) {
  store("req:1", "png", "\x89PNG123");
  store("empty", "webp", "");
  store("j", "jpg", image("photo.jpg"));
  // "req:1" has 7 bytes, "none" has no picture and is left out, and "empty" appears with 0 bytes;
  // the results follow the order of the ids given.
  EXPECT_EQ(portable_picture_sizes({"req:1", "none", "empty"}).dump(),
            "[{\"id\":\"req:1\",\"bytes\":7,\"ext\":\"png\"},{\"id\":\"empty\",\"bytes\":0,"
            "\"ext\":\"webp\"}]");
  const auto digests = portable_picture_digests({"empty", "none", "j"});
  ASSERT_EQ(digests.size(), 2u);
  // SHA-256 of nothing begins e3b0c44298fc1c14.
  EXPECT_EQ(digests[0].dump(),
            "{\"id\":\"empty\",\"sha16\":\"e3b0c44298fc1c14\",\"ext\":\"webp\",\"bytes\":0}");
  // Python prints the same 16-hex-digit prefix followed by a newline, which is why the comparison
  // below adds "\n".
  const auto py = test::run_sh("python3 -c \"import hashlib,sys;print(hashlib.sha256(open(sys.argv[1],"
                               "'rb').read()).hexdigest()[:16])\" " +
                               q(pictures() / "j.jpg"));
  EXPECT_EQ(digests[1]["sha16"].get<std::string>() + "\n", py.out);
  EXPECT_EQ(digests[1]["ext"], "jpg");
  // Ids with no stored picture give an empty array, not an error.
  EXPECT_EQ(portable_picture_sizes({"x", "y"}).dump(), "[]");
  EXPECT_EQ(portable_picture_digests({}).dump(), "[]");
}

// The map iterates in key order (r3, req:1, req:2), so ids and the attachment refs follow that
// order. The pictures folder is removed before the restore, so every file found afterwards was
// written by the restore.
TEST_F(Archive, ExportReadRestoreRoundTrip) {
  const std::map<std::string, std::pair<std::string, std::string>> rows = {
      {"req:1", {"png", image("alpha.png")}},
      {"req:2", {"jpg", image("photo.jpg")}},
      {"r3", {"webp", image("pic.webp")}}};
  std::vector<std::string> ids;
  for (const auto& [id, pic] : rows) {
    store(id, pic.first, pic.second);
    ids.push_back(id);
  }
  // Member names from the digests, as the page makes them; two rows of one picture share one.
  std::vector<AttachmentRef> refs;
  for (const auto& d : portable_picture_digests(ids)) {
    refs.push_back({"att/" + d["sha16"].get<std::string>() + "." + d["ext"].get<std::string>(),
                    d["id"].get<std::string>()});
  }
  ASSERT_EQ(refs.size(), 3u);
  const std::vector<std::string> lines = {"{\"header\":1}", "{\"id\":\"req:1\"}",
                                          "{\"id\":\"req:2\"}", "{\"id\":\"r3\"}"};
  const std::string path = zip("round.zip");
  ASSERT_EQ(portable_export(path, lines, "readme", refs)["ok"], true);

  fs::remove_all(pictures());
  const auto read = portable_read_archive(path);
  ASSERT_EQ(read["ok"], true);
  EXPECT_EQ(read["value"]["lines"].get<std::vector<std::string>>(), lines);
  std::vector<AttachmentRef> items;
  // Each archive member is matched back to its row through the refs, as the page would do after
  // reading the archive.
  for (const auto& name : read["value"]["attachments"]) {
    for (const auto& r : refs) {
      if (r.name == name) items.push_back(r);
    }
  }
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(portable_restore_pictures(path, items).dump(), "{\"landed\":3,\"failed\":0}");
  // The colons in the row ids become underscores in the file stems, and no other file appears in
  // the folder.
  EXPECT_EQ(tree(pictures()), (std::set<std::string>{"req_1.png", "req_2.jpg", "r3.webp"}));
  for (const auto& [id, pic] : rows) {
    EXPECT_EQ(testing::read_all(pictures() / (socket::picture_file_stem(id) + "." + pic.first)),
              pic.second);
  }
  EXPECT_TRUE(log_.contains("[portable] import restored 3 picture(s), 0 failed"));
}

// Of the ten items only att/y.jpeg lands. The others are refused: an upper-case extension, jpg
// bytes inside a .png, an entry too large, a deflated entry, a non-picture name, two unsafe names,
// a missing member and a bare ".png".
TEST_F(Archive, RestoreCountsEveryRefusalAndWritesOnlyIntoThePicturesFolder) {
  const std::string png = image("alpha.png");
  const std::string jpg = image("photo.jpg");
  testing::write_all(
      tmp_ / "mixed.zip",
      test::raw_zip({test::stored("att/x.PNG", png),
                     test::stored("att/y.jpeg", jpg),
                     test::stored("att/z.png", jpg),  // bytes of another type
                     test::stored("att/big.png", std::string(4'125'001, 'b')),
                     {"att/d.png", std::string("\x4b\x04\x00", 3), 8, 1},
                     test::stored("notes.txt", "n"),
                     test::stored("../evil.png", png),
                     test::stored("/abs.png", png)}));
  // A snapshot of the whole temporary folder before the restore, so any file written outside the
  // pictures folder would show up as a difference.
  const auto before = tree(tmp_.path());
  const std::vector<AttachmentRef> items = {
      {"att/x.PNG", "a"},          {"att/y.jpeg", "../../escape"}, {"att/z.png", "c"},
      {"att/big.png", "d"},        {"att/d.png", "e"},             {"notes.txt", "f"},
      {"../evil.png", "/etc/g"},   {"/abs.png", "h"},              {"att/missing.png", "i"},
      {"att/.png", "j"}};
  EXPECT_EQ(portable_restore_pictures(zip("mixed.zip"), items).dump(),
            "{\"landed\":1,\"failed\":9}");
  // The one picture restored lands under the row's stem, as a jpg; nothing else appeared.
  EXPECT_EQ(tree(pictures()), (std::set<std::string>{"_.._.._escape.jpg"}));
  auto after = tree(tmp_.path());
  after.erase("timeline-images/_.._.._escape.jpg");
  // Once the one expected file is removed from the second snapshot, the two must be equal.
  EXPECT_EQ(after, before);
  EXPECT_EQ(testing::read_all(pictures() / "_.._.._escape.jpg"), jpg);

  EXPECT_TRUE(log_.contains("[portable] import: att/x.PNG is not a picture name, skipped"));
  EXPECT_TRUE(log_.contains("[portable] import: notes.txt is not a picture name, skipped"));
  EXPECT_TRUE(log_.contains("[portable] import: att/.png is not a picture name, skipped"));
  EXPECT_TRUE(log_.contains("[portable] import: att/d.png not restored — compressed att/d.png"));
  EXPECT_TRUE(log_.contains("[portable] import: ../evil.png not restored — no_such_entry ../evil.png"));
  EXPECT_TRUE(log_.contains("[portable] import: att/missing.png not restored — no_such_entry "
                            "att/missing.png"));
  EXPECT_TRUE(log_.contains("[portable] import: att/big.png not restored — too_large"));
  EXPECT_TRUE(log_.contains("[timeline] row c picture NOT kept"));
  EXPECT_TRUE(log_.contains("[portable] import restored 1 picture(s), 9 failed"));

  // When the archive cannot be read, every requested item counts as failed, 10 here.
  testing::write_all(tmp_ / "not.zip", "just text, no archive at all");
  EXPECT_EQ(portable_restore_pictures(zip("not.zip"), items).dump(),
            "{\"landed\":0,\"failed\":10}");
  EXPECT_TRUE(log_.contains("[portable] import: archive unreadable — "));
  // A missing archive with no items gives 0 and 0, but the unreadable archive is still logged with
  // the OS message.
  EXPECT_EQ(portable_restore_pictures(zip("absent.zip"), {}).dump(), "{\"landed\":0,\"failed\":0}");
  EXPECT_TRUE(log_.contains("[portable] import: archive unreadable — No such file or directory "
                            "(os error 2)"));
}

}  // namespace
}  // namespace sorvane::portable
