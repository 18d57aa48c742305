/*
 * Exercises the util layer: Result access, a mutex that is poisoned when a holder throws, named
 * threads that hand escaping exceptions to a panic hook, UTF-8 counting and log quoting, saves
 * that go through a temporary file, guarded file reads, and JSON ordering and strict parsing. Each
 * file test works inside its own TempDir, so checks for leftover names see only what that test
 * made. The panic tests restore the previous hook only after joining the thread, so the test hook
 * is in place for the whole time the thread runs.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/panic.hpp"
#include "util/poison_mutex.hpp"
#include "util/result.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace sorvane::util {
namespace {

TEST(Result, HoldsValueOrError) {
  Result<int, std::string> a = Ok(3);
  Result<int, std::string> b = Err(std::string("nope"));
  EXPECT_TRUE(a.is_ok());
  EXPECT_EQ(a.value(), 3);
  EXPECT_TRUE(b.is_err());
  EXPECT_EQ(b.error(), "nope");
  // Reading the value of an error Result throws instead of giving a default; value_or is the
  // non-throwing way.
  EXPECT_THROW((void)b.value(), std::logic_error);
  EXPECT_EQ(b.value_or(7), 7);
}

TEST(PoisonableMutex, HolderThatThrowsPoisonsAndTakeOverClears) {
  PoisonableMutex m;
  try {
    auto g = m.lock();
    EXPECT_FALSE(g.was_poisoned());
    // The guard is destroyed during unwinding, and that release is what marks the mutex poisoned.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  {
    auto g = m.lock();
    EXPECT_TRUE(g.was_poisoned());
    // The next holder sees the poison and clears it with take_over; without this every later lock
    // would still report it.
    g.take_over();
  }
  EXPECT_FALSE(m.is_poisoned());
  { auto g = m.lock(); EXPECT_FALSE(g.was_poisoned()); }
}

TEST(NamedThread, KeepsFullNameAndRoutesEscapingExceptionToHook) {
  std::optional<std::string> seen_name;
  PanicInfo seen;
  auto previous = take_and_set_panic_hook([&](const PanicInfo& info) {
    seen = info;
    // This runs on the spawned thread, so current_thread_name here names that thread, not the
    // test's.
    seen_name = current_thread_name();
  });
  // The name is longer than the 15 bytes a Linux kernel thread name can hold, so it must be kept
  // in full somewhere other than the kernel.
  auto t = spawn_named("sorvane-admission-watchdog", [] { throw Panic("invariant broke"); });
  t.join();
  take_and_set_panic_hook(previous);
  EXPECT_EQ(seen_name, "sorvane-admission-watchdog");
  EXPECT_EQ(seen.message, "invariant broke");
  ASSERT_TRUE(seen.location.has_value());
  // The location must point into this source file, which is where the throw sits.
  EXPECT_NE(seen.location->find("unit_util.cpp:"), std::string::npos);
}

TEST(NamedThread, NonStringPayloadHasNoMessage) {
  // The message starts set, so the check below proves the hook replaced it with no message at all.
  PanicInfo seen{std::string("unset"), std::nullopt};
  auto previous = take_and_set_panic_hook([&](const PanicInfo& info) { seen = info; });
  spawn_named("t", [] { throw 42; }).join();
  take_and_set_panic_hook(previous);
  EXPECT_FALSE(seen.message.has_value());
  EXPECT_FALSE(seen.location.has_value());
}

TEST(Text, Utf8CountsAndValidation) {
  // Two CJK characters, a full-width comma and five ASCII letters give 8 scalars, though far more
  // bytes.
  EXPECT_EQ(count_scalars("你好，world"), 8u);
  EXPECT_EQ(count_scalars("😀"), 1u);
  EXPECT_TRUE(is_valid_utf8("héllo ✓😀"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE4\xBD"));      // cut short
  // Counts scalars, not bytes: two scalars here are six bytes.
  EXPECT_EQ(take_scalars("你好，world", 2), "你好");
  // The stray 0xFF byte becomes U+FFFD, the three bytes EF BF BD, while the bytes around it stay.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Text, LogQuoting) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  };
  const Case cases[] = {
      {std::nullopt, "None"},
      {"", "Some(\"\")"},
      {"a\"b\\c", "Some(\"a\\\"b\\\\c\")"},
      {"l1\nl2\r\t", "Some(\"l1\\nl2\\r\\t\")"},
      {std::string("x\x1b", 2), "Some(\"x\\u{1b}\")"},
      {"你好", "Some(\"你好\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(some_or_none(c.in), c.out);
}

// Names in `dir` other than `keep`: what a save left lying about.
std::vector<std::string> leftovers(const std::filesystem::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(Files, WriteViaTmpReplacesAtomicallyAndCreatesPrivateFolders) {
  sorvane::testing::TempDir dir;
  auto target = dir / "a/b/record.json";
  ASSERT_TRUE(write_via_tmp(target, "one").is_ok());
  ASSERT_TRUE(write_via_tmp(target, "two").is_ok());
  EXPECT_EQ(sorvane::testing::read_all(target), "two");
  EXPECT_TRUE(leftovers(dir / "a/b", "record.json").empty());
  namespace fs = std::filesystem;
  // The saved file ends up readable and writable by its owner only.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The folders it had to make are private.
  for (auto folder : {dir / "a", dir / "a/b"}) {
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all)
        << folder;
  }
  // A planted file or link under the old fixed temporary name changes nothing.
  sorvane::testing::write_all(dir / "a/b/record.json.tmp", "stale");
  fs::create_symlink("/etc/hostname", dir / "a/b/record.json.tmp.x");
  ASSERT_TRUE(write_via_tmp(target, "three").is_ok());
  EXPECT_EQ(sorvane::testing::read_all(target), "three");
}

TEST(Files, FailedWriteLeavesOldContentAndNoTemporaryFile) {
  sorvane::testing::TempDir dir;
  auto target = dir / "record.json";
  ASSERT_TRUE(write_via_tmp(target, "old").is_ok());
  // A child whose file-size limit stops the write half-way: the save fails before the rename.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit small{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = write_via_tmp(target, std::string(4096, 'n'));
    ::_exit(r.is_err() && r.error().text.find("write ") == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail as a write";
  EXPECT_EQ(sorvane::testing::read_all(target), "old");
  EXPECT_TRUE(leftovers(dir.path(), "record.json").empty());
  // The target's place taken by a folder: the rename fails, and nothing is left behind.
  auto blocked = dir / "blocked.json";
  // A non-empty folder at the target's path makes the rename onto it fail.
  std::filesystem::create_directories(blocked / "inner");
  EXPECT_TRUE(write_via_tmp(blocked, "new").is_err());
  // Only the folder is left beside record.json, so the failed save removed its temporary file.
  EXPECT_EQ(leftovers(dir.path(), "record.json"), std::vector<std::string>{"blocked.json"});
}

TEST(Files, ConcurrentSavesOfOneFileNeverMix) {
  sorvane::testing::TempDir dir;
  auto target = dir / "shared.json";
  // The two contents differ in letter and length, so any torn or interleaved file matches neither.
  const std::string a(200'000, 'a');
  const std::string b(150'000, 'b');
  std::atomic<bool> failed{false};
  auto writer = [&](const std::string& bytes) {
    for (int i = 0; i < 40; ++i) {
      if (write_via_tmp(target, bytes).is_err()) failed = true;
    }
  };
  std::thread t1(writer, a), t2(writer, b);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!done) {
      auto got = read_file(target);
      // Failed reads are ignored, since the file may not exist yet; any content that is neither
      // save in full counts as mixed.
      if (got.is_ok() && got.value() != a && got.value() != b) ++mixed;
    }
  });
  t1.join();
  t2.join();
  done = true;
  reader.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(mixed, 0);
  auto last = sorvane::testing::read_all(target);
  EXPECT_TRUE(last == a || last == b);
  EXPECT_TRUE(leftovers(dir.path(), "shared.json").empty());
}

TEST(Files, ReadsOnlyRegularFilesAndOwnRecordsNeverThroughALink) {
  sorvane::testing::TempDir dir;
  sorvane::testing::write_all(dir / "real", "bytes");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(read_file(dir / "real").value(), "bytes");
  EXPECT_EQ(read_file(dir / "link").value(), "bytes");
  // read_own_file refuses a symlink, while read_file above follows it.
  EXPECT_TRUE(read_own_file(dir / "link").is_err());
  // Neither waits for a writer on a FIFO nor reads a folder.
  for (const char* name : {"fifo", "folder"}) {
    // Opening a FIFO for reading would block until a writer appears, so refusing it keeps the test
    // from hanging.
    EXPECT_TRUE(read_file(dir / name).is_err()) << name;
    EXPECT_TRUE(read_own_file(dir / name).is_err()) << name;
  }
}

TEST(Json, RuntimeObjectsSortKeysAndRecordsKeepOrder) {
  Json j;
  j["request_id"] = "r";
  j["ok"] = true;
  j["error"] = nullptr;
  // Json prints keys sorted; OrderedJson below prints them in insertion order.
  EXPECT_EQ(j.dump(), R"({"error":null,"ok":true,"request_id":"r"})");
  OrderedJson o;
  o["version"] = 1;
  o["entries"] = OrderedJson::array();
  EXPECT_EQ(o.dump(), R"({"version":1,"entries":[]})");
}

TEST(Json, StrictParseRefusesDuplicateKeys) {
  EXPECT_TRUE(parse_strict(R"({"a":{"b":1,"c":[1,{"d":2}]}})").is_ok());
  // The duplicate sits inside a nested object, so the check reaches below the top level.
  auto dup = parse_strict(R"({"a":1,"b":{"x":1,"x":2}})");
  ASSERT_TRUE(dup.is_err());
  EXPECT_EQ(dup.error().text, "duplicate key \"x\"");
  EXPECT_TRUE(parse_strict("{").is_err());
  EXPECT_TRUE(parse_json("[1,").is_err());
  EXPECT_EQ(parse_strict(R"({"a":[1,2],"b":"s"})").value(), Json::parse(R"({"a":[1,2],"b":"s"})"));
}

}  // namespace
}  // namespace sorvane::util
