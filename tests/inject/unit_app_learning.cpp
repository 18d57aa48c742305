// Per-application learning: the strict load of app-learning.json and the saves.
#include <gtest/gtest.h>

#include <filesystem>

#include "inject/app_learning.hpp"
#include "support/forensic_capture.hpp"
#include "support/test_env.hpp"

namespace sorvane::inject {
namespace {

// The load is strict: any shape error empties the whole set instead of keeping the valid names, so
// ["a",5] gives {} rather than {"a"}. Names keep their case, unknown keys are ignored, repeated
// names collapse into the set, but a repeated key is rejected.
TEST(AppLearningLoad, Table) {
  struct Row {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::set<std::string> want;
    const char* want_log;  // substring of the one log line; null: nothing logged
  };
  const Row rows[] = {
      {"no file", std::nullopt, {}, nullptr},
      {"names", R"({"clipboard_pinned":["wechat","Foo","foo"]})", {"wechat", "Foo", "foo"}, nullptr},
      {"empty list, other keys ignored", R"({"version":3,"clipboard_pinned":[],"x":{"y":1}})", {},
       nullptr},
      {"duplicate names collapse", R"( {"clipboard_pinned":["a","a"]} )", {"a"}, nullptr},
      {"a number in the list", R"({"clipboard_pinned":["a",5]})", {},
       "is corrupt or an unrecognised shape (invalid type: integer `5`, expected a string) — "
       "starting empty"},
      {"duplicate key", R"({"clipboard_pinned":["a"],"clipboard_pinned":["b"]})", {},
       "is corrupt or an unrecognised shape (duplicate key \"clipboard_pinned\") — starting "
       "empty"},
      {"missing key", R"({"pinned":["a"]})", {},
       "is corrupt or an unrecognised shape (missing field `clipboard_pinned`) — starting empty"},
      {"not an object", R"(["a"])", {},
       "is corrupt or an unrecognised shape (invalid type: sequence, expected struct "
       "AppLearningFile) — starting empty"},
      {"not a list", R"({"clipboard_pinned":"a"})", {},
       "is corrupt or an unrecognised shape (invalid type: string \"a\", expected a sequence)"},
      {"trailing garbage", R"({"clipboard_pinned":[]} x)", {}, "is corrupt or an unrecognised shape ("},
      {"empty file", "", {}, "is corrupt or an unrecognised shape ("},
      {"not UTF-8", "{\"clipboard_pinned\":[\"\xff\"]}", {},
       "could not be read (the file is not valid UTF-8) — starting empty"},
  };
  for (const Row& r : rows) {
    // Each row gets its own folder and its own capture, so lines and files from earlier rows
    // cannot leak in.
    testing::TempDir dir;
    auto path = dir / "app-learning.json";
    if (r.content) testing::write_all(path, *r.content);
    // The capture starts after the file is written, so only lines logged by the load are counted.
    testing::ForensicCapture log;
    EXPECT_EQ(load_app_learning(path), r.want) << r.name;
    auto lines = log.lines();
    if (r.want_log == nullptr) {
      EXPECT_TRUE(lines.empty()) << r.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << r.name;
      // rfind at position 0 is a prefix test: the line must start with the tag, the full path and
      // a blank.
      EXPECT_EQ(lines[0].rfind("[inject] app-learning file " + path.string() + " ", 0), 0u)
          << lines[0];
      EXPECT_NE(lines[0].find(r.want_log), std::string::npos) << r.name << ": " << lines[0];
    }
    // The load never rewrites or removes a file, corrupt or not.
    if (r.content) {
      EXPECT_EQ(testing::read_all(path), *r.content) << "the file is left alone";
    }
  }
}

TEST(AppLearningLoad, UnreadableFileStartsEmpty) {
  testing::TempDir dir;
  auto path = dir / "app-learning.json";
  // Reading a folder as a file fails for any user, so this takes the "could not be read" branch,
  // not the "corrupt" one.
  std::filesystem::create_directory(path);  // unreadable as a file, whoever runs the test
  testing::ForensicCapture log;
  EXPECT_TRUE(load_app_learning(path).empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("could not be read ("), std::string::npos) << log.lines()[0];
  EXPECT_NE(log.lines()[0].find(") — starting empty"), std::string::npos);
}

// A success is ignored and creates no file. Each failure rewrites the file with every pinned name
// in set order, which is byte order, so "Foo" sorts before "foo".
TEST(AppLearningStore, FailuresPinAndEverySaveWritesAllNames) {
  testing::TempDir dir;
  auto path = dir / "Sorvane" / "app-learning.json";  // the folder is created on the first save
  AppLearningStore store(path);
  store.learn_app_outcome("Foo", true);  // a success changes nothing
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(store.is_clipboard_pinned("Foo"));

  store.learn_app_outcome("Foo", false);
  // The saved JSON is compact: one key, a list, no spaces.
  EXPECT_EQ(testing::read_all(path), R"({"clipboard_pinned":["Foo"]})");
  store.learn_app_outcome("foo", false);
  EXPECT_EQ(testing::read_all(path), R"({"clipboard_pinned":["Foo","foo"]})");
  EXPECT_TRUE(store.is_clipboard_pinned("Foo"));
  EXPECT_TRUE(store.is_clipboard_pinned("foo"));
  // Matching is exact: a different case or a leading blank is a different name.
  EXPECT_FALSE(store.is_clipboard_pinned("FOO"));
  EXPECT_FALSE(store.is_clipboard_pinned(" foo"));

  AppLearningStore reloaded(path);  // the next run starts from the file
  EXPECT_EQ(reloaded.pinned(), (std::set<std::string>{"Foo", "foo"}));
}

// A corrupt file loads as empty and stays untouched until a failure is learned; that save writes
// only the new set, so the corrupt content is not kept.
TEST(AppLearningStore, CorruptFileIsReplacedOnlyByTheNextLearnedFailure) {
  testing::TempDir dir;
  auto path = dir / "app-learning.json";
  testing::write_all(path, R"({"clipboard_pinned":[1]})");
  AppLearningStore store(path);
  EXPECT_TRUE(store.pinned().empty());
  store.learn_app_outcome("wechat", true);
  EXPECT_EQ(testing::read_all(path), R"({"clipboard_pinned":[1]})");
  store.learn_app_outcome("wechat", false);
  EXPECT_EQ(testing::read_all(path), R"({"clipboard_pinned":["wechat"]})");
}

TEST(AppLearningStore, FailedSaveIsLoggedAndThePinHoldsForThisRun) {
  testing::TempDir dir;
  // A regular file where the "Sorvane" folder's parent should be makes the save's folder creation
  // fail.
  testing::write_all(dir / "blocker", "a file where the folder should be");
  auto path = dir / "blocker" / "Sorvane" / "app-learning.json";
  AppLearningStore store(path);
  testing::ForensicCapture log;
  store.learn_app_outcome("cursor", false);
  // The pin is kept in memory even though the save failed.
  EXPECT_TRUE(store.is_clipboard_pinned("cursor"));
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string line = log.lines()[0];
  EXPECT_EQ(line.rfind("[inject] app-learning file " + path.string() + " could not be saved (", 0),
            0u)
      << line;
  EXPECT_NE(line.find(") — this restart's history will not survive the next one"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace sorvane::inject
