#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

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
  EXPECT_THROW((void)b.value(), std::logic_error);
  EXPECT_EQ(b.value_or(7), 7);
}

TEST(PoisonableMutex, HolderThatThrowsPoisonsAndTakeOverClears) {
  PoisonableMutex m;
  try {
    auto g = m.lock();
    EXPECT_FALSE(g.was_poisoned());
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  {
    auto g = m.lock();
    EXPECT_TRUE(g.was_poisoned());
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
    seen_name = current_thread_name();
  });
  auto t = spawn_named("sorvane-admission-watchdog", [] { throw Panic("invariant broke"); });
  t.join();
  take_and_set_panic_hook(previous);
  EXPECT_EQ(seen_name, "sorvane-admission-watchdog");
  EXPECT_EQ(seen.message, "invariant broke");
  ASSERT_TRUE(seen.location.has_value());
  EXPECT_NE(seen.location->find("unit_util.cpp:"), std::string::npos);
}

TEST(NamedThread, NonStringPayloadHasNoMessage) {
  PanicInfo seen{std::string("unset"), std::nullopt};
  auto previous = take_and_set_panic_hook([&](const PanicInfo& info) { seen = info; });
  spawn_named("t", [] { throw 42; }).join();
  take_and_set_panic_hook(previous);
  EXPECT_FALSE(seen.message.has_value());
  EXPECT_FALSE(seen.location.has_value());
}

TEST(Text, Utf8CountsAndValidation) {
  EXPECT_EQ(count_scalars("你好，world"), 8u);
  EXPECT_EQ(count_scalars("😀"), 1u);
  EXPECT_TRUE(is_valid_utf8("héllo ✓😀"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE4\xBD"));      // cut short
  EXPECT_EQ(take_scalars("你好，world", 2), "你好");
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

TEST(Files, WriteViaTmpReplacesAtomicallyAndCreatesFolder) {
  sorvane::testing::TempDir dir;
  auto target = dir / "a/b/record.json";
  ASSERT_TRUE(write_via_tmp(target, "one").is_ok());
  ASSERT_TRUE(write_via_tmp(target, "two").is_ok());
  EXPECT_EQ(sorvane::testing::read_all(target), "two");
  EXPECT_FALSE(std::filesystem::exists(dir / "a/b/record.json.tmp"));
  auto perms = std::filesystem::status(target).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write);
}

TEST(Files, FailedWriteLeavesOldContent) {
  sorvane::testing::TempDir dir;
  auto target = dir / "record.json";
  ASSERT_TRUE(write_via_tmp(target, "old").is_ok());
  // The temporary name is taken by a folder: the write fails before the rename.
  std::filesystem::create_directory(dir / "record.json.tmp");
  auto r = write_via_tmp(target, "new");
  EXPECT_TRUE(r.is_err());
  EXPECT_EQ(sorvane::testing::read_all(target), "old");
}

TEST(Json, RuntimeObjectsSortKeysAndRecordsKeepOrder) {
  Json j;
  j["request_id"] = "r";
  j["ok"] = true;
  j["error"] = nullptr;
  EXPECT_EQ(j.dump(), R"({"error":null,"ok":true,"request_id":"r"})");
  OrderedJson o;
  o["version"] = 1;
  o["entries"] = OrderedJson::array();
  EXPECT_EQ(o.dump(), R"({"version":1,"entries":[]})");
}

TEST(Json, StrictParseRefusesDuplicateKeys) {
  EXPECT_TRUE(parse_strict(R"({"a":{"b":1,"c":[1,{"d":2}]}})").is_ok());
  auto dup = parse_strict(R"({"a":1,"b":{"x":1,"x":2}})");
  ASSERT_TRUE(dup.is_err());
  EXPECT_EQ(dup.error().text, "duplicate key \"x\"");
  EXPECT_TRUE(parse_strict("{").is_err());
  EXPECT_TRUE(parse_json("[1,").is_err());
  EXPECT_EQ(parse_strict(R"({"a":[1,2],"b":"s"})").value(), Json::parse(R"({"a":[1,2],"b":"s"})"));
}

}  // namespace
}  // namespace sorvane::util
