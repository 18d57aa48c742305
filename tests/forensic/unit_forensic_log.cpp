// The forensic log: line format, timestamps, the cut past 2 MiB, concurrent writers, the panic
// hook and a log folder that cannot be made. The process-wide log is only ever opened inside
// forked children, so every such test starts from a log that was never initialised.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "forensic/forensic_log.hpp"
#include "support/child_process.hpp"
#include "support/test_env.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace sorvane::forensic {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::run_in_child;
using testing::TempDir;
using testing::write_all;

// Splits on line feeds and drops the empty piece after a final line feed, while a last piece with
// no line feed is still kept: "a\nb\n" and "a\nb" both give {"a","b"}, and "" gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A UTC stamp is exactly 24 characters: 10 for the date, 'T', 12 for the time with milliseconds,
// and 'Z', as in "1970-01-01T00:00:00.000Z".
const std::regex kTimestamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");

bool starts_with_timestamp(const std::string& line) {
  // Needs the stamp, then a blank at index 24, then at least one more character, so a bare stamp
  // does not count as the start of an entry; the panic test relies on this to tell entry lines
  // from continuation lines.
  return line.size() > 25 && std::regex_match(line.substr(0, 24), kTimestamp) && line[24] == ' ';
}

// Rows cross leap and century rules and the epoch in both directions; e.g. 951'782'400'000 ms is
// 11'016 whole days, which is 10'957 days to 2000-01-01 plus 31 for January plus 28 more, landing
// on 29 February.
TEST(FormatUtcMillis, Table) {
  struct Case {
    std::int64_t millis;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},  // leap day of a 400-year leap year
      {951'868'799'999, "2000-02-29T23:59:59.999Z"},
      {951'868'800'000, "2000-03-01T00:00:00.000Z"},
      {1'709'164'800'123, "2024-02-29T00:00:00.123Z"},
      {4'107'456'000'000, "2100-02-28T00:00:00.000Z"},
      {4'107'542'400'000, "2100-03-01T00:00:00.000Z"},  // 2100 is not a leap year
      {-1, "1969-12-31T23:59:59.999Z"},
      {-86'400'000, "1969-12-31T00:00:00.000Z"},
      {-86'400'001, "1969-12-30T23:59:59.999Z"},
      {-2'208'988'800'000, "1900-01-01T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
  };
  // Negative rows need rounding toward the past: -1 ms must give the last millisecond of
  // 1969-12-31, not a time on 1970-01-01.
  for (const auto& c : cases) {
    EXPECT_EQ(format_utc_millis(c.millis), c.text) << c.millis;
  }
}

// Instants before the epoch are clamped to 0, and a sub-millisecond remainder is dropped, not
// rounded: 1234 ms plus 999 µs still gives 1234.
TEST(EpochMillis, ClockBefore1970GivesZero) {
  using namespace std::chrono;
  EXPECT_EQ(epoch_millis(system_clock::time_point(seconds(-5))), 0);
  EXPECT_EQ(epoch_millis(system_clock::time_point(milliseconds(1234) + microseconds(999))), 1234);
  EXPECT_EQ(format_utc_millis(epoch_millis(system_clock::time_point(hours(-24)))),
            "1970-01-01T00:00:00.000Z");
}

// Whatever the last extension is, it is swapped for ".log.rot", and a name with no extension gets
// ".log.rot" added; a relative path stays relative.
TEST(RotationPath, ExtensionReplacedByLogRot) {
  EXPECT_EQ(rotation_path("/var/x/trace"), fs::path("/var/x/trace.log.rot"));
  EXPECT_EQ(rotation_path("/var/x/trace.txt"), fs::path("/var/x/trace.log.rot"));
  EXPECT_EQ(rotation_path("/var/x/window-forensics.log"),
            fs::path("/var/x/window-forensics.log.rot"));
  EXPECT_EQ(rotation_path("trace"), fs::path("trace.log.rot"));
}

// Everything up to and including the first line feed is dropped, so a lone full line gives "",
// while text with no line feed at all comes back whole.
TEST(TailFromLineStart, DropsThePartialFirstLine) {
  EXPECT_EQ(tail_from_line_start("rest of a line\nwhole line\n"), "whole line\n");
  EXPECT_EQ(tail_from_line_start("\nwhole\n"), "whole\n");
  EXPECT_EQ(tail_from_line_start("only the end\n"), "");
  EXPECT_EQ(tail_from_line_start("no line feed at all"), "no line feed at all");
  EXPECT_EQ(tail_from_line_start(""), "");
}

// A log file prefilled so that appending `entry` leaves it at exactly `size_after` bytes.
std::string prefill(const fs::path& path, std::size_t size_after, const std::string& entry) {
  // The entry's line feed counts too. For the first caller the entry is 54 bytes, so want =
  // 2'097'152 - 54 - 1 = 2'097'097.
  std::size_t want = size_after - entry.size() - 1;
  std::string content;
  content.reserve(want);
  std::string row(99, 'x');
  row.push_back('\n');
  // The odd remainder goes into one short first line so that the rest is whole 100-byte rows and
  // the content ends on a line feed; with want 2'097'097, first is 97 (96 'y' plus a line feed),
  // then 20'970 rows follow.
  std::size_t first = want % row.size();
  if (first > 0) content.append(std::string(first - 1, 'y')).push_back('\n');
  while (content.size() < want) content.append(row);
  write_all(path, content);
  return content;
}

// The 2 MiB limit is inclusive: a file that ends at exactly 2'097'152 bytes keeps every byte, and
// no rotation file is left behind.
TEST(ForensicAppend, ExactlyTwoMiBIsNotCut) {
  TempDir dir;
  ForensicLog log;
  log.path = dir / "window-forensics.log";
  std::string entry = "2024-01-01T00:00:00.000Z [test] the entry at the limit";
  std::string before = prefill(log.path, 2'097'152, entry);
  forensic_append(log, entry);
  EXPECT_EQ(fs::file_size(log.path), 2'097'152u);
  EXPECT_EQ(read_all(log.path), before + entry + "\n");
  EXPECT_FALSE(fs::exists(rotation_path(log.path)));
}

TEST(ForensicAppend, OneByteOverIsCutToLastHalfMiBFromALineStart) {
  // Both a ".log" name and a name with no extension are run, so the rotation path differs between
  // the two rounds.
  for (const char* name : {"window-forensics.log", "trace"}) {
    TempDir dir;
    ForensicLog log;
    log.path = dir / name;
    std::string entry = "2024-01-01T00:00:00.000Z [test] the entry that causes the cut";
    // This is the file as it would be with the entry appended and no cut, one byte over the limit.
    std::string old = prefill(log.path, 2'097'153, entry) + entry + "\n";
    ASSERT_EQ(old.size(), 2'097'153u);
    forensic_append(log, entry);

    // The kept tail is taken from the last 524'288 bytes of that combined text, so the new entry
    // itself lands inside what survives.
    std::string kept(tail_from_line_start(std::string_view(old).substr(old.size() - 524'288)));
    // The drop through the first line feed always removes some of the window, so the kept part is
    // shorter than 512 KiB.
    ASSERT_LT(kept.size(), 524'288u);
    // The kept bytes begin right after a line feed of the old file.
    EXPECT_EQ(old[old.size() - kept.size() - 1], '\n');
    // The header is its own line, and it records the exact number of tail bytes kept after it.
    std::string header =
        "[forensic: rotated — kept tail " + std::to_string(kept.size()) + " bytes]\n";
    std::string now = read_all(log.path);
    EXPECT_EQ(now, header + kept) << name;
    EXPECT_TRUE(now.ends_with("\n" + entry + "\n"));
    EXPECT_FALSE(fs::exists(rotation_path(log.path))) << name;
    // Once the cut is done, the first entry in the folder is the log itself, and the rotation file
    // checked above is gone.
    EXPECT_EQ(fs::directory_iterator(dir.path())->path().filename(), name);
  }
}

TEST(ForensicAppend, FailedCutKeepsTheOldLogAndRetriesOnTheNextEntry) {
  TempDir dir;
  ForensicLog log;
  log.path = dir / "window-forensics.log";
  std::string entry = "2024-01-01T00:00:00.000Z [test] entry";
  std::string old = prefill(log.path, 2'097'200, entry);
  // With a folder sitting at the rotation path, the cut cannot happen, so the append falls back to
  // a plain append past the limit.
  fs::create_directory(rotation_path(log.path));  // the rotation file cannot be created
  forensic_append(log, entry);
  EXPECT_EQ(read_all(log.path), old + entry + "\n");

  fs::remove(rotation_path(log.path));
  // The obstacle is now gone; since the file is still over the limit, this append performs the
  // cut. Both copies of the entry stay at the end because the first one was never lost.
  forensic_append(log, entry);
  std::string now = read_all(log.path);
  EXPECT_TRUE(now.starts_with("[forensic: rotated — kept tail "));
  // 64 bytes of slack covers the header line on top of the 512 KiB tail.
  EXPECT_LT(now.size(), 524'288u + 64);
  EXPECT_TRUE(now.ends_with(entry + "\n" + entry + "\n"));
}

TEST(ForensicAppend, ADeletedLogIsCreatedAnewAndAMissingFolderLosesTheEntry) {
  TempDir dir;
  ForensicLog log;
  log.path = dir / "logs" / "trace.log";
  // The append does not create parent folders.
  forensic_append(log, "lost");  // folder missing: dropped, nothing created, no throw
  EXPECT_FALSE(fs::exists(log.path));
  fs::create_directory(dir / "logs");
  forensic_append(log, "kept");
  EXPECT_EQ(read_all(log.path), "kept\n");
  // The file is created owner read/write only; masking with perms::all ignores any bits outside
  // the permission set.
  EXPECT_EQ(fs::status(log.path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// These are the limits each parameterised run sets on its own log.
struct WriterCase {
  std::uint64_t max_bytes;
  std::uint64_t keep_tail_bytes;
};

class ConcurrentWriters : public ::testing::TestWithParam<WriterCase> {};

// Eight threads append at once; every line in the file is whole. Without cuts none is lost.
TEST_P(ConcurrentWriters, NoTornOrLostLine) {
  TempDir dir;
  ForensicLog log;
  log.path = dir / "window-forensics.log";
  log.max_bytes = GetParam().max_bytes;
  log.keep_tail_bytes = GetParam().keep_tail_bytes;
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  // Each line is unique by thread and index, and is padded with 0 to 49 copies of that thread's
  // own letter, so a line mixing two writers' bytes matches no expected line. Lines average about
  // 66 bytes, roughly 1 MB for all 16'000, which stays below 2 MiB.
  auto body = [](int t, int i) {
    return "2024-01-01T00:00:00.000Z [t" + std::to_string(t) + "] line " + std::to_string(i) + " " +
           std::string(static_cast<std::size_t>(i % 50), 'a' + static_cast<char>(t)) + ".";
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) forensic_append(log, body(t, i));
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) expected.insert(body(t, i));
  }
  std::string text = read_all(log.path);
  ASSERT_TRUE(text.ends_with("\n"));
  auto lines = lines_of(text);
  std::size_t first = 0;
  // Only the smaller limit can trigger cuts; with the 2 MiB limit the roughly 1 MB total never
  // reaches it.
  bool cut = log.max_bytes < 2'097'152;
  if (cut) {
    // After the last cut the file must start with the rotation header, so that line is skipped
    // when checking.
    ASSERT_TRUE(lines[0].starts_with("[forensic: rotated — kept tail ")) << lines[0];
    first = 1;
  }
  std::set<std::string> seen;
  for (std::size_t i = first; i < lines.size(); ++i) {
    // Every other line must equal exactly one expected line; a torn or interleaved write would
    // fail here.
    ASSERT_EQ(expected.count(lines[i]), 1u) << "torn or foreign line: " << lines[i];
    EXPECT_TRUE(seen.insert(lines[i]).second) << "duplicated: " << lines[i];
  }
  // Completeness is checked only when nothing was cut, because a cut drops older lines on purpose.
  if (!cut) {
    EXPECT_EQ(seen.size(), expected.size());
  }
}

// One run uses the 2 MiB/512 KiB limits; the other uses 64 KiB/16 KiB, which forces many cuts
// while the threads are still writing.
INSTANTIATE_TEST_SUITE_P(Limits, ConcurrentWriters,
                         ::testing::Values(WriterCase{2'097'152, 524'288},
                                           WriterCase{64 * 1024, 16 * 1024}));

// ---- The process-wide log, each test in a fresh child process. ----

TEST(GlobalLog, EntryFormatSessionStartAndEarlyLinesDropped) {
  TempDir dir;
  fs::path path = dir / "sub" / "window-forensics.log";
  // The lambda's return value becomes the child's exit code: 2 and 3 identify which enabled check
  // failed.
  auto r = run_in_child([&] {
    ::setenv("SORVANE_FORENSIC_PATH", path.c_str(), 1);
    forensic_line("[early] written before the log exists");
    if (forensic_enabled()) return 2;
    forensic_init();
    if (!forensic_enabled()) return 3;
    forensic_init();  // a second call changes nothing
    // Only the first line of a multi-line message gets the stamp and tag; the second line shows up
    // as a line without a stamp.
    forensic_tagged("inject", "first line\n  continued line");
    forensic_line("[shell] plain");
    return 0;
  });
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;

  auto lines = lines_of(read_all(path));
  // The four lines are: the session start, two lines from the tagged entry, and the plain line.
  ASSERT_EQ(lines.size(), 4u);
  ASSERT_TRUE(starts_with_timestamp(lines[0])) << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[0].substr(25), std::regex(R"(\[forensic\] === session start \(pid=[1-9][0-9]*\) ===)")))
      << lines[0];
  ASSERT_TRUE(starts_with_timestamp(lines[1]));
  EXPECT_EQ(lines[1].substr(24), " [inject] first line");
  EXPECT_EQ(lines[2], "  continued line");
  EXPECT_EQ(lines[3].substr(24), " [shell] plain");
  EXPECT_EQ(read_all(path).find("early"), std::string::npos);
  EXPECT_TRUE(r.stderr_text.empty()) << r.stderr_text;
}

TEST(GlobalLog, TimestampIsCurrentUtc) {
  TempDir dir;
  fs::path path = dir / "trace.log";
  auto now_ms = [] { return epoch_millis(std::chrono::system_clock::now()); };
  // Stamps have a fixed width, so comparing them as strings gives time order; low and high bracket
  // the child's whole run.
  std::string low = format_utc_millis(now_ms());
  auto r = run_in_child([&] {
    ::setenv("SORVANE_FORENSIC_PATH", path.c_str(), 1);
    ::setenv("TZ", "Asia/Tokyo", 1);  // local time must not leak into the log
    forensic_init();
    forensic_tagged("test", "stamp");
    return 0;
  });
  std::string high = format_utc_millis(now_ms());
  ASSERT_EQ(r.exit_code, 0);
  auto lines = lines_of(read_all(path));
  // The two lines are the session start and the single entry.
  ASSERT_EQ(lines.size(), 2u);
  std::string stamp = lines[1].substr(0, 24);
  EXPECT_LE(low, stamp);
  EXPECT_LE(stamp, high);
}

// Captured once at namespace scope, so the file, line and column expected in the panic entry are
// known to the test.
const std::source_location kPanicPlace = std::source_location::current();
[[noreturn]] void throw_roster_panic() {
  throw util::Panic("roster lock held past its deadline", kPanicPlace);
}

TEST(GlobalLog, PanicsAreLoggedWithThreadPlaceMessageAndBacktrace) {
  TempDir dir;
  fs::path path = dir / "window-forensics.log";
  auto r = run_in_child([&] {
    ::setenv("SORVANE_FORENSIC_PATH", path.c_str(), 1);
    forensic_init();
    install_panic_hook();
    install_panic_hook();  // once per process: the hook must not chain to itself
    // The thread's name is what appears in the first panic entry.
    auto named = util::spawn_named("sorvane-admission-watchdog", [] { throw_roster_panic(); });
    named.join();
    // A non-Panic payload, thrown on an unnamed std::thread, produces the "<unnamed>", "<unknown
    // location>" and "<non-string panic payload>" placeholders.
    std::thread unnamed([] { util::run_catching_panic([] { throw 42; }); });
    unnamed.join();
    forensic_tagged("after", "still logging");
    return 0;
  });
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;

  auto lines = lines_of(read_all(path));
  // Entries: session start, two panics (each spread over several lines), the last line.
  std::vector<std::size_t> entry_starts;
  // Any line that does not start an entry must be a continuation indented by two blanks.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (starts_with_timestamp(lines[i])) {
      entry_starts.push_back(i);
    } else {
      EXPECT_TRUE(lines[i].starts_with("  ")) << "continuation without two blanks: " << lines[i];
    }
  }
  ASSERT_EQ(entry_starts.size(), 4u);

  const std::string& first = lines[entry_starts[1]];
  EXPECT_EQ(first.substr(24),
            " [panic] thread 'sorvane-admission-watchdog' panicked at " +
                std::string(kPanicPlace.file_name()) + ":" + std::to_string(kPanicPlace.line()) +
                ":" + std::to_string(kPanicPlace.column()) + ": roster lock held past its deadline")
      << first;
  EXPECT_EQ(lines[entry_starts[1] + 1], "  backtrace:");
  // A gap of more than two lines means the panic line and "  backtrace:" are followed by at least
  // one frame.
  EXPECT_GT(entry_starts[2] - entry_starts[1], 2u) << "no backtrace lines";

  EXPECT_EQ(lines[entry_starts[2]].substr(24),
            " [panic] thread '<unnamed>' panicked at <unknown location>: <non-string panic "
            "payload>");
  EXPECT_EQ(lines[entry_starts[2] + 1], "  backtrace:");
  EXPECT_EQ(lines[entry_starts[3]].substr(24), " [after] still logging");

  // The previous hook still ran, once per panic.
  EXPECT_NE(r.stderr_text.find("thread 'sorvane-admission-watchdog' panicked at "),
            std::string::npos)
      << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("thread '<unnamed>' panicked at <unknown location>:\n"
                               "<non-string panic payload>"),
            std::string::npos)
      << r.stderr_text;
}

TEST(GlobalLog, FolderThatCannotBeCreatedLeavesLoggingOffWithoutCrash) {
  TempDir dir;
  // A regular file where a folder is needed makes the folder creation fail with "Not a directory".
  write_all(dir / "a-file", "not a folder");
  fs::path path = dir / "a-file" / "logs" / "window-forensics.log";
  auto r = run_in_child([&] {
    ::setenv("SORVANE_FORENSIC_PATH", path.c_str(), 1);
    forensic_init();
    if (forensic_enabled()) return 2;
    forensic_line("[startup] dropped");
    // The hook is installed even though logging is off; the panic below must still reach the
    // previous hook's stderr print without crashing.
    install_panic_hook();
    util::run_catching_panic([] { throw util::Panic("while logging is off"); });
    forensic_init();  // not retried
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0);
  // The failure line names the step (mkdir) and the folder, followed by the system error text.
  std::string want_first = "[sorvane] forensic init failed (mkdir " +
                           (dir / "a-file" / "logs").string() + "): Not a directory\n";
  EXPECT_TRUE(r.stderr_text.starts_with(want_first)) << r.stderr_text;
  // Only one init line, then the previous panic hook's own print.
  EXPECT_EQ(r.stderr_text.find("forensic init failed", want_first.size()), std::string::npos);
  EXPECT_NE(r.stderr_text.find("panicked at "), std::string::npos);
  EXPECT_NE(r.stderr_text.find("while logging is off"), std::string::npos);
  // Nothing is left behind, since the first folder in the chain could not be made.
  EXPECT_FALSE(fs::exists(dir / "a-file" / "logs"));
}

TEST(GlobalLog, FileThatCannotBeOpenedLeavesLoggingOff) {
  TempDir dir;
  fs::path path = dir / "window-forensics.log";
  // A folder at the file's path makes the open step fail with "Is a directory", while the folder
  // step succeeds.
  fs::create_directory(path);  // a folder where the file should be
  auto r = run_in_child([&] {
    ::setenv("SORVANE_FORENSIC_PATH", path.c_str(), 1);
    forensic_init();
    return forensic_enabled() ? 2 : 0;
  });
  EXPECT_EQ(r.exit_code, 0);
  // stderr holds exactly that one line, with the open step and the path.
  EXPECT_EQ(r.stderr_text,
            "[sorvane] forensic init failed (open " + path.string() + "): Is a directory\n");
}

TEST(GlobalLog, EmptyPathCannotBeOpened) {
  auto r = run_in_child([&] {
    ::setenv("SORVANE_FORENSIC_PATH", "", 1);
    forensic_init();
    return forensic_enabled() ? 2 : 0;
  });
  EXPECT_EQ(r.exit_code, 0);
  // An empty value is not replaced by any other path; it reaches open, which fails with "No such
  // file or directory".
  EXPECT_EQ(r.stderr_text, "[sorvane] forensic init failed (open ): No such file or directory\n");
}

}  // namespace
}  // namespace sorvane::forensic
