// The typed ledger: strict reading (bad files read as empty with a line, never a crash), the
// written bytes, which results are written, the save through ".tmp" and its failure, and the
// merge of the retired per-channel ledger.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "socket/dedup_table.hpp"
#include "socket/typed_ledger.hpp"
#include "support/forensic_capture.hpp"
#include "support/test_env.hpp"

namespace sorvane::socket {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::write_all;

struct LedgerFixture : ::testing::Test {
  testing::TempDir dir;
  fs::path ledger = dir / "typed-ledger.json";
  fs::path cloud = dir / "typed-ledger-cloud.json";

  static std::string file_of(std::initializer_list<std::string_view> ids) {
    std::string out = R"({"entries":[)";
    bool first = true;
    for (auto id : ids) {
      out += fmt::format(R"({}{{"request_id":"{}","mode":"sendinput"}})", first ? "" : ",", id);
      first = false;
    }
    return out + "]}";
  }
};

TEST_F(LedgerFixture, ReadsWhatItWritesInDeclaredOrder) {
  std::vector<TypedLedgerEntry> entries{{"r1", "clipboard", false, std::nullopt},
                                        {"u1", "sendinput", true, 1'700'000'000'123}};
  ASSERT_TRUE(write_typed_ledger(entries, ledger).is_ok());
  EXPECT_EQ(read_all(ledger),
            R"({"entries":[{"request_id":"r1","mode":"clipboard"},)"
            R"({"request_id":"u1","mode":"sendinput","submission_uncertain":true,)"
            R"("recorded_at_ms":1700000000123}]})");
  EXPECT_EQ(load_typed_ledger(ledger), entries);
  EXPECT_FALSE(fs::exists(dir / "typed-ledger.json.tmp"));
}

TEST_F(LedgerFixture, LenientWhereTheFormatAllows) {
  auto parsed =
      parse_typed_ledger(R"({"version":2,"entries":[{"mode":"x","extra":[1],"request_id":"a",)"
                         R"("submission_uncertain":false},{"request_id":"b","mode":"clipboard",)"
                         R"("submission_uncertain":true,"recorded_at_ms":null}]})");
  ASSERT_TRUE(parsed.is_ok()) << parsed.error();
  EXPECT_EQ(parsed.value(),
            (std::vector<TypedLedgerEntry>{{"a", "x", false, std::nullopt},
                                           {"b", "clipboard", true, std::nullopt}}));
  EXPECT_TRUE(parse_typed_ledger(R"({"entries":[]})").is_ok());
}

TEST_F(LedgerFixture, BadFilesReadAsEmptyWithALine) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"not json", "{\"entries\":[", ""},
      {"empty file", "", ""},
      {"not an object", "[]", "expected struct TypedLedgerFile"},
      {"no entries", R"({"entry":[]})", "missing field `entries`"},
      {"entries not a list", R"({"entries":{}})", "expected a sequence"},
      {"entry not an object", R"({"entries":["a"]})", "expected struct TypedLedgerEntry"},
      {"no mode", R"({"entries":[{"request_id":"a"}]})", "missing field `mode`"},
      {"no id", R"({"entries":[{"mode":"clipboard"}]})", "missing field `request_id`"},
      {"duplicate mode", R"({"entries":[{"request_id":"a","mode":"x","mode":"y"}]})", "duplicate"},
      {"duplicate entries", R"({"entries":[],"entries":[]})", "duplicate"},
      {"numeric id", R"({"entries":[{"request_id":7,"mode":"x"}]})", "expected a string"},
      {"negative time", R"({"entries":[{"request_id":"a","mode":"x","recorded_at_ms":-1}]})",
       "expected u64"},
      {"fractional time", R"({"entries":[{"request_id":"a","mode":"x","recorded_at_ms":1.5}]})",
       "expected u64"},
      {"time over 64 bits",
       R"({"entries":[{"request_id":"a","mode":"x","recorded_at_ms":18446744073709551616}]})",
       "expected u64"},
      {"string flag",
       R"({"entries":[{"request_id":"a","mode":"x","submission_uncertain":"true"}]})",
       "expected a boolean"},
      {"null flag", R"({"entries":[{"request_id":"a","mode":"x","submission_uncertain":null}]})",
       "expected a boolean"},
      {"binary garbage", std::string("\xff\xfe\x00{", 4), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ForensicCapture log;
    write_all(ledger, c.bytes);
    EXPECT_TRUE(load_typed_ledger(ledger).empty());
    auto lines = log.matching("is corrupt or an unrecognised shape (");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("[dedup] typed ledger \"" + ledger.string() + "\" is corrupt"),
              std::string::npos);
    EXPECT_NE(lines[0].find(") — starting empty; dedup protection for anything typed before "
                            "this restart is gone"),
              std::string::npos);
  }
}

TEST_F(LedgerFixture, MissingFileIsSilentUnreadableIsLogged) {
  testing::ForensicCapture log;
  EXPECT_TRUE(load_typed_ledger(ledger).empty());
  EXPECT_TRUE(log.lines().empty());

  // A folder, a FIFO (never waited on), a link to a good ledger outside the folder (never
  // followed) and a dangling link all read as unreadable.
  testing::TempDir outside;
  write_all(outside / "typed-ledger.json", file_of({"elsewhere"}));
  const std::function<void()> plant[] = {
      [&] { fs::create_directory(ledger); },
      [&] { ASSERT_EQ(::mkfifo(ledger.c_str(), 0600), 0); },
      [&] { fs::create_symlink(outside / "typed-ledger.json", ledger); },
      [&] { fs::create_symlink(outside / "missing.json", ledger); },
  };
  for (const auto& p : plant) {
    fs::remove_all(ledger);
    p();
    testing::ForensicCapture one;
    EXPECT_TRUE(load_typed_ledger(ledger).empty());
    EXPECT_TRUE(
        one.contains("[dedup] typed ledger \"" + ledger.string() + "\" could not be read ("));
  }
  // The program keeps running on an empty table, and its first save replaces the link itself.
  auto table = load_dedup_table(ledger, {});
  record_inject_outcome(*table->lock(), "stt", "n1", "", Json{{"ok", true}, {"mode", "sendinput"}},
                        1);
  EXPECT_FALSE(fs::is_symlink(ledger));
  EXPECT_EQ(read_all(outside / "typed-ledger.json"), file_of({"elsewhere"}));
}

TEST_F(LedgerFixture, WritesSuccessesNewestFirstThenUncertainById) {
  auto t = new_dedup_table(256, 1500);
  record_inject_outcome(t, "stt", "ok-old", "", Json{{"ok", true}, {"mode", "sendinput"}}, 1);
  record_inject_outcome(t, "stt", "cached-ok", "", Json{{"ok", true}, {"mode", "cached"}}, 2);
  record_inject_outcome(t, "stt", "failed", "", Json{{"ok", false}, {"mode", "clipboard"}}, 3);
  record_inject_outcome(t, "stt", "str-ok", "", Json{{"ok", "true"}, {"mode", "clipboard"}}, 4);
  remember_result(t, "disk", CachedResult{CachedResult::DiskRecord{"whatever"}});
  record_inject_outcome(t, "stt", "ok-new", "", Json{{"ok", true}, {"mode", "clipboard"}}, 6);
  insert_uncertain_entry(t, "zz", "clipboard", 7);
  insert_uncertain_entry(t, "aa", "sendinput", 8);
  EXPECT_EQ(ledger_entries(t), (std::vector<TypedLedgerEntry>{
                                   {"ok-new", "clipboard", false, std::nullopt},
                                   {"disk", "whatever", false, std::nullopt},
                                   {"ok-old", "sendinput", false, std::nullopt},
                                   {"aa", "sendinput", true, 8},
                                   {"zz", "clipboard", true, 7},
                               }));
  // Ids being typed are written among the uncertain ones in id order, as of unknown outcome; an
  // id that is both keeps its uncertain entry.
  begin_submission(t, "mm", 9);
  begin_submission(t, "aa", 10);
  begin_submission(t, "zzz", 11);
  auto entries = ledger_entries(t);
  EXPECT_EQ(std::vector<TypedLedgerEntry>(entries.begin() + 3, entries.end()),
            (std::vector<TypedLedgerEntry>{{"aa", "sendinput", true, 8},
                                           {"mm", "clipboard", true, 9},
                                           {"zz", "clipboard", true, 7},
                                           {"zzz", "clipboard", true, 11}}));
  EXPECT_TRUE(end_submission(t, "mm"));
  EXPECT_FALSE(end_submission(t, "mm"));
  EXPECT_EQ(ledger_entries(t).size(), 6u);
}

TEST_F(LedgerFixture, SaveGoesThroughTmpAndAFailureKeepsTheOldFile) {
  auto t = new_dedup_table(256, 1500);
  record_inject_outcome(t, "stt", "a", "", Json{{"ok", true}, {"mode", "clipboard"}}, 1);
  save_typed_ledger(t);  // no ledger path yet: nothing written
  EXPECT_FALSE(fs::exists(ledger));

  t.ledger_path = ledger;
  save_typed_ledger(t);
  const std::string good = read_all(ledger);
  EXPECT_EQ(good, R"({"entries":[{"request_id":"a","mode":"clipboard"}]})");

  // A crash between writing the temporary file and the rename leaves the old ledger; what a
  // crashed writer left behind changes nothing.
  write_all(dir / "typed-ledger.json.tmp.999999-0", "{\"entries\":[{\"request_id\":\"half");
  EXPECT_EQ(load_typed_ledger(ledger).size(), 1u);

  // The ledger's place is taken by a folder: the save fails, the table is unchanged, and both
  // lines say so.
  fs::remove(ledger);
  fs::create_directories(ledger / "in-the-way");
  testing::ForensicCapture log;
  ::testing::internal::CaptureStderr();
  record_inject_outcome(t, "stt", "b", "", Json{{"ok", true}, {"mode", "sendinput"}}, 2);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::is_directory(ledger));
  EXPECT_TRUE(t.results.contains("b"));
  const std::string quoted = "\"" + ledger.string() + "\"";
  EXPECT_TRUE(log.contains("[dedup] ledger save failed " + quoted + ": "));
  EXPECT_TRUE(log.contains("; future restart protection degraded"));
  EXPECT_NE(err.find("[sorvane] RV-83 typed-ledger save FAILED (" + quoted + "): "),
            std::string::npos);
  EXPECT_NE(err.find(" — this process's own dedup is unaffected; only a FUTURE restart's "
                     "duplicate-guard is degraded for this one write\n"),
            std::string::npos);

  // The next save that can write writes everything.
  fs::remove_all(ledger);
  record_inject_outcome(t, "stt", "c", "", Json{{"ok", true}, {"mode", "sendinput"}}, 3);
  EXPECT_EQ(load_typed_ledger(ledger).size(), 3u);
}

TEST_F(LedgerFixture, MergeInterleavesWritesAndRetires) {
  write_all(ledger, file_of({"r1", "r2"}));
  write_all(cloud, file_of({"r3", "r4"}));
  testing::ForensicCapture log;
  auto table = load_dedup_table(ledger, {cloud});
  EXPECT_EQ(read_all(ledger), file_of({"r1", "r3", "r2", "r4"}));
  EXPECT_FALSE(fs::exists(cloud));
  EXPECT_TRUE(log.contains("[startup] G-13 typed-ledger merged and retired \"" + cloud.string() +
                           "\" → \"" + ledger.string() + "\""));
  auto t = table->lock();
  EXPECT_EQ(t->ledger_path, ledger);
  EXPECT_EQ(judge_request(*t, "stt", "r4", "", 0).value,
            DedupVerdict::Kind{DedupVerdict::OnDisk{"sendinput"}});
}

TEST_F(LedgerFixture, MergeRulesForRepeatsUncertainAndCapacity) {
  // The same id twice: the entry nearest the start wins; of two uncertain entries, the one
  // nearest the end. An uncertain entry without a time gets the load time.
  write_all(ledger,
            R"({"entries":[{"request_id":"dup","mode":"clipboard"},)"
            R"({"request_id":"dup","mode":"sendinput"},)"
            R"({"request_id":"u","mode":"first","submission_uncertain":true,"recorded_at_ms":5},)"
            R"({"request_id":"u","mode":"last","submission_uncertain":true},)"
            R"({"request_id":"fresh","mode":"clipboard","submission_uncertain":true}]})");
  const std::uint64_t before = unix_millis_now();
  auto table = load_dedup_table(ledger, {ledger});  // its own path as a retired one: skipped
  auto t = table->lock();
  EXPECT_EQ(std::get<CachedResult::DiskRecord>(t->results.at("dup").value).mode, "clipboard");
  EXPECT_EQ(t->result_order.size(), 1u);
  EXPECT_EQ(t->uncertain.at("u").mode, "last");
  EXPECT_GE(t->uncertain.at("u").recorded_at_ms, before);
  EXPECT_TRUE(fs::exists(ledger));
  // Uncertain entries make the start write the ledger again.
  EXPECT_EQ(load_typed_ledger(ledger).size(), 3u);

  // 300 successful ids: the 256 nearest the start survive, the first newest.
  std::string many = R"({"entries":[)";
  for (int i = 0; i < 300; ++i) {
    many += fmt::format(R"({}{{"request_id":"m{}","mode":"sendinput"}})", i ? "," : "", i);
  }
  write_all(dir / "many.json", many + "]}");
  auto big = load_dedup_table(dir / "many.json", {});
  auto b = big->lock();
  EXPECT_EQ(b->results.size(), 256u);
  EXPECT_EQ(b->result_order.front(), "m0");
  EXPECT_EQ(b->result_order.back(), "m255");
  EXPECT_FALSE(b->results.contains("m256"));
}

TEST_F(LedgerFixture, MergeWithoutFilesWritesNothingAndCorruptRetiredIsStillDeleted) {
  testing::ForensicCapture log;
  load_dedup_table(ledger, {cloud});
  EXPECT_FALSE(fs::exists(ledger));
  EXPECT_TRUE(log.lines().empty());

  write_all(cloud, "not json");
  load_dedup_table(ledger, {cloud});
  EXPECT_TRUE(log.contains("typed ledger \"" + cloud.string() + "\" is corrupt"));
  EXPECT_EQ(read_all(ledger), R"({"entries":[]})");
  EXPECT_FALSE(fs::exists(cloud));
}

TEST_F(LedgerFixture, MergeThatCannotBeWrittenKeepsTheRetiredFile) {
  write_all(cloud, file_of({"c1"}));
  fs::create_directories(ledger / "in-the-way");
  testing::ForensicCapture log;
  ::testing::internal::CaptureStderr();
  auto table = load_dedup_table(ledger, {cloud});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(cloud));
  EXPECT_TRUE(table->lock()->results.contains("c1"));
  EXPECT_NE(err.find("[sorvane] G-13 typed-ledger merge could NOT be persisted (\"" +
                     ledger.string() + "\"): "),
            std::string::npos);
  EXPECT_TRUE(log.contains("[startup] G-13 typed-ledger merge NOT persisted (\"" + ledger.string() +
                           "\"): "));
  EXPECT_TRUE(log.contains(" — legacy kept"));
}

}  // namespace
}  // namespace sorvane::socket
