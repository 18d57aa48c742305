// The UI language: the text table's integrity, placeholders, the locale file and ui_locale_set.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "forensic/forensic_log.hpp"
#include "shell/ui_text.hpp"
#include "support/child_process.hpp"
#include "support/test_env.hpp"
#include "util/text.hpp"

namespace sorvane::shell {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_all;

// Collects every brace-wrapped run of lowercase letters and sorts them, keeping duplicates, so two
// texts compare equal when they hold the same placeholders in any order. For example, "{n} of {n}"
// gives {"{n}", "{n}"}. The view is copied into a std::string because sregex_iterator walks
// std::string iterators.
std::vector<std::string> placeholders_of(std::string_view text) {
  // Static, so the pattern is compiled once and reused by every call.
  static const std::regex kPlaceholder(R"(\{[a-z]+\})");
  std::vector<std::string> out;
  std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), kPlaceholder);
       it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// For every text id, the English placeholders must come from the known set. Every locale's text
// must then be non-empty, valid UTF-8 and hold exactly the same placeholder multiset.
TEST(UiTextTable, EveryLocaleHasEveryTextWithEnglishPlaceholders) {
  const std::vector<std::string> known{"{detail}", "{got}", "{n}", "{path}", "{want}"};
  for (std::uint8_t id = 0; id < kUiTextCount; ++id) {
    auto english = placeholders_of(ui_text(0, id));
    for (const auto& p : english) {
      EXPECT_NE(std::find(known.begin(), known.end(), p), known.end()) << int(id) << " " << p;
    }
    for (UiLocale loc = 0; loc < kUiLocaleCount; ++loc) {
      auto text = ui_text(loc, id);
      EXPECT_FALSE(text.empty()) << "text " << int(id) << " in " << locale_tag(loc);
      EXPECT_TRUE(util::is_valid_utf8(text)) << int(id) << " " << locale_tag(loc);
      // Sorted lists let a translation reorder placeholders but not drop, rename or repeat one.
      EXPECT_EQ(placeholders_of(text), english) << "text " << int(id) << " in " << locale_tag(loc);
      // Nothing but the intended placeholders may use braces.
      EXPECT_EQ(std::count(text.begin(), text.end(), '{'),
                static_cast<std::ptrdiff_t>(english.size()))
          << int(id) << " " << locale_tag(loc);
      // Only the German offline status reads the same as English ("● Offline").
      bool same_allowed = loc == 0 || (loc == 5 && id == kTextOfflineStatus);
      // Locale 0 is the English column itself, so comparing it with English would always fail.
      if (!same_allowed) {
        EXPECT_NE(text, ui_text(0, id)) << "untranslated " << int(id) << " " << locale_tag(loc);
      }
    }
  }
}

TEST(UiTextTable, SpotChecksOfGivenTexts) {
  EXPECT_EQ(ui_text(0, kTextAutostartMismatch),
            "Startup entry read-back mismatch: expected \"{want}\", found \"{got}\". A "
            "third-party startup manager may have rewritten it.");
  EXPECT_EQ(ui_text(0, kTextQuitQuestion),
            "After you quit, phones can no longer connect to this computer, and any "
            "transcription in progress will be interrupted.\n\nQuit Sorvane?");
  // Index 7 is "ko", 6 is "ja", 8 is "ru" and 5 is "de", following the tag order checked in
  // LocaleIndex.
  EXPECT_EQ(ui_text(7, kTextQuitQuestion),
            "종료하면 휴대폰이 이 컴퓨터에 연결할 수 없게 되며, 진행 중인 전사는 중단됩니다.\n\n"
            "Sorvane을 종료하시겠습니까?");
  EXPECT_EQ(ui_text(6, kTextConnectedStatus), "● 接続済み · スマホ {n} 台");
  EXPECT_EQ(ui_text(8, kTextConnectedTooltip), "Sorvane — подключено (телефонов в сети: {n})");
  EXPECT_EQ(ui_text(0, kTextMissingFile),
            "Sorvane's installation is incomplete and missing the built-in file {path}. Please "
            "reinstall Sorvane.");
  EXPECT_EQ(ui_text(5, kTextOfflineStatus), "● Offline");
  // A locale index of 9 or more reads the English column.
  EXPECT_EQ(ui_text(kUnknownLocale, kTextQuit), "Quit");
  EXPECT_EQ(ui_text(200, kTextQuit), "Quit");
}

// The array order fixes each index: tags[i] must map to i and back, so "fr" is 3, "de" is 5, "ja"
// is 6, "ko" is 7 and "ru" is 8. The rejected tags show that no trimming, case folding, prefix
// matching or separator swap is applied.
TEST(LocaleIndex, ExactCaseSensitiveTags) {
  const char* tags[] = {"en", "zh-CN", "zh-TW", "fr", "es", "de", "ja", "ko", "ru"};
  for (UiLocale i = 0; i < kUiLocaleCount; ++i) {
    EXPECT_EQ(locale_index(tags[i]), i);
    EXPECT_EQ(locale_tag(i), tags[i]);
  }
  for (const char* bad : {"zh-cn", " en ", "EN", "", "zh", "en-US", "zh_CN"}) {
    EXPECT_EQ(locale_index(bad), kUnknownLocale) << bad;
  }
  EXPECT_EQ(locale_tag(kUnknownLocale), "en");
}

// Each pair is applied in list order and replaces every occurrence of its placeholder.
TEST(FillPlaceholders, Cases) {
  EXPECT_EQ(fill_placeholders("{n} of {n}", {{"n", "3"}}), "3 of 3");
  // With no pairs the text comes back unchanged, braces included.
  EXPECT_EQ(fill_placeholders(ui_text(0, kTextAutostartWriteFailed), {}),
            "Failed to write the startup entry: {detail}");
  // A placeholder with no pair is left as written.
  EXPECT_EQ(fill_placeholders("{x} and {n}", {{"n", "1"}}), "{x} and 1");
  // A value holding a placeholder of a later pair is replaced when that pair's turn comes...
  EXPECT_EQ(fill_placeholders("[{a}]", {{"a", "{b}"}, {"b", "x"}}), "[x]");
  // ...but not one of an earlier pair, and a value never feeds its own pair.
  EXPECT_EQ(fill_placeholders("[{b}]", {{"a", "A"}, {"b", "{a}"}}), "[{a}]");
  // A value equal to its own key is inserted once per occurrence, not expanded again.
  EXPECT_EQ(fill_placeholders("{n}{n}", {{"n", "{n}"}}), "{n}{n}");
  // Only the inner "{n}" matches the pattern, so the outer braces stay and the result is "{7}".
  EXPECT_EQ(fill_placeholders("{{n}}", {{"n", "7"}}), "{7}");
  EXPECT_EQ(fill_placeholders(ui_text(0, kTextAutostartMismatch),
                              {{"want", "/usr/bin/sorvane"}, {"got", "C:\\x"}}),
            "Startup entry read-back mismatch: expected \"/usr/bin/sorvane\", found \"C:\\x\". A "
            "third-party startup manager may have rewritten it.");
}

// The current UI locale is process-wide state, so every test starts and ends at English (0) to
// avoid leaking into the next test.
class UiLocaleTest : public ::testing::Test {
 protected:
  void SetUp() override { exchange_ui_locale(0); }
  void TearDown() override { exchange_ui_locale(0); }
  fs::path file() const { return dir_.path() / "Sorvane" / "ui-locale.txt"; }

  TempDir dir_;
  // Declared after dir_, so it is initialised once dir_ exists. This points the locale file at
  // dir_/Sorvane/ui-locale.txt for the test's lifetime.
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path().string()};
};

TEST_F(UiLocaleTest, CurrentTextFollowsTheLocale) {
  EXPECT_EQ(ui_text_current(kTextConnectedStatus, {{"n", "2"}}), "● Connected · 2 phone(s)");
  // 3 is "fr", so the same text id now yields the French string with {n} filled.
  exchange_ui_locale(3);
  EXPECT_EQ(ui_text_current(kTextConnectedStatus, {{"n", "2"}}), "● Connecté · 2 téléphone(s)");
  exchange_ui_locale(kUnknownLocale);  // never stored by the program; reads as English
  EXPECT_EQ(current_ui_locale(), 0);
  EXPECT_EQ(ui_text_current(kTextQuit), "Quit");
}

// Surrounding ASCII blanks, CR/LF and U+3000 are trimmed. Any other difference, such as case, a
// byte-order mark, an unknown tag, invalid UTF-8 or an empty file, leaves English (0).
TEST_F(UiLocaleTest, LoadReadsTheFileStrictly) {
  struct Case {
    const char* name;
    std::string content;
    UiLocale want;
  } cases[] = {
      {"plain", "ja", 6},
      {"line end", "fr\n", 3},
      {"blanks and CRLF", "  zh-TW \r\n", 2},
      {"unicode blank", "ko\u3000", 7},
      {"upper case", "FR", 0},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "fr",
       0},
      {"unknown tag", "pt", 0},
      {"not UTF-8", "fr\xff", 0},
      {"empty", "", 0},
  };
  fs::create_directories(file().parent_path());
  for (const auto& c : cases) {
    // Reset before each case, so a load that rejects the file shows 0 instead of the previous
    // case's locale.
    exchange_ui_locale(0);
    write_all(file(), c.content);
    load_ui_locale();
    EXPECT_EQ(current_ui_locale(), c.want) << c.name;
  }
}

TEST_F(UiLocaleTest, MissingOrUnreadableFileLeavesEnglish) {
  load_ui_locale();
  EXPECT_EQ(current_ui_locale(), 0);
  // A directory at the file's path makes the read fail without the file being absent.
  fs::create_directories(file());  // a folder where the file should be: unreadable as text
  load_ui_locale();
  EXPECT_EQ(current_ui_locale(), 0);
}

// The config root a/b does not exist yet, so saving must create a, b and Sorvane. The file holds
// just the tag, with no newline.
TEST_F(UiLocaleTest, SaveWritesTheBareTagAndCreatesFolders) {
  TempDir deeper;
  ScopedEnv config("XDG_CONFIG_HOME", (deeper.path() / "a" / "b").string());
  ASSERT_TRUE(save_ui_locale(1).is_ok());
  fs::path path = deeper.path() / "a" / "b" / "Sorvane" / "ui-locale.txt";
  EXPECT_EQ(read_all(path), "zh-CN");
  ASSERT_TRUE(save_ui_locale(4).is_ok());
  EXPECT_EQ(read_all(path), "es");
  // No ".tmp" sibling may remain after a successful save.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

// Records hook calls in call order: the first hook logs "clear" and the second logs "emit <tag>".
// The lambdas capture this, so a HookLog must outlive any use of its hooks.
struct HookLog {
  std::vector<std::string> calls;
  UiLocaleSetHooks hooks() {
    return {[this] { calls.push_back("clear"); },
            [this](const std::string& tag) { calls.push_back("emit " + tag); }};
  }
};

// A refused tag must call neither hook, leave the locale at English and write no file.
TEST_F(UiLocaleTest, SetRefusesUnknownTagsExactly) {
  for (const char* tag : {"zh-cn", " en ", "xx\"y"}) {
    HookLog log;
    auto r = ui_locale_set(tag, log.hooks());
    ASSERT_TRUE(r.is_err()) << tag;
    EXPECT_EQ(r.error(), "unknown locale tag " + util::quoted(tag) +
                             "; supported tags are en/zh-CN/zh-TW/fr/es/de/ja/ko/ru");
    EXPECT_TRUE(log.calls.empty());
    EXPECT_EQ(current_ui_locale(), 0);
  }
  // util::quoted escapes the inner quote, so xx"y appears as "xx\"y". Empty hooks are accepted.
  EXPECT_EQ(ui_locale_set("xx\"y", {}).error(),
            "unknown locale tag \"xx\\\"y\"; supported tags are en/zh-CN/zh-TW/fr/es/de/ja/ko/ru");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(UiLocaleTest, SetAppliesNotifiesAndPersists) {
  HookLog log;
  ASSERT_TRUE(ui_locale_set("fr", log.hooks()).is_ok());
  EXPECT_EQ(current_ui_locale(), 3);
  // Clear always comes before emit, and the tag is written to the file after both.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"clear", "emit fr"}));
  EXPECT_EQ(read_all(file()), "fr");

  // The same locale again: success, and nothing happens.
  fs::remove(file());
  HookLog again;
  ASSERT_TRUE(ui_locale_set("fr", again.hooks()).is_ok());
  EXPECT_TRUE(again.calls.empty());
  EXPECT_FALSE(fs::exists(file()));

  // What was saved is what the next start loads.
  ASSERT_TRUE(ui_locale_set("ru", {}).is_ok());
  // The in-memory locale is reset so that 8 ("ru") can only come from the saved file.
  exchange_ui_locale(0);
  load_ui_locale();
  EXPECT_EQ(current_ui_locale(), 8);
}

TEST_F(UiLocaleTest, PersistFailureKeepsTheLocaleForThisProcess) {
  // A plain file named Sorvane blocks the folder, so saving fails.
  write_all(dir_.path() / "Sorvane", "a file where the folder should be");
  HookLog log;
  auto r = ui_locale_set("de", log.hooks());
  ASSERT_TRUE(r.is_err());
  EXPECT_TRUE(r.error().starts_with("locale applied for this session, but persisting it failed: "))
      << r.error();
  EXPECT_GT(r.error().size(),
            std::string("locale applied for this session, but persisting it failed: ").size());
  // The in-memory locale (5, "de") and both hooks still take effect even though persisting failed.
  // The error must carry a reason after its fixed prefix.
  EXPECT_EQ(current_ui_locale(), 5);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"clear", "emit de"}));
}

// Runs in a child process, so forensic_init and the setenv calls leave this process untouched.
TEST_F(UiLocaleTest, SetLogsItsDecisions) {
  TempDir logdir;
  fs::path log = logdir / "window-forensics.log";
  fs::path blocked = dir_.path() / "blocked";
  // Pointing XDG_CONFIG_HOME at this plain file makes the save for "ko" fail, which yields the
  // persist failure line.
  write_all(blocked, "x");
  auto r = testing::run_in_child([&] {
    ::setenv("SORVANE_FORENSIC_PATH", log.c_str(), 1);
    forensic::forensic_init();
    (void)ui_locale_set("zh-cn", {});
    (void)ui_locale_set("ja", {});
    (void)ui_locale_set("ja", {});  // unchanged: no line
    ::setenv("XDG_CONFIG_HOME", blocked.c_str(), 1);
    (void)ui_locale_set("ko", {});
    return 0;
  });
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  std::vector<std::string> lines;
  std::string text = read_all(log);
  // Each line loses its first 25 characters before being checked. lines[0] is not checked; the
  // refusal, the switch to ja, the switch to ko and the persist failure follow it in that order.
  for (std::size_t start = 0; start < text.size();) {
    auto nl = text.find('\n', start);
    lines.push_back(text.substr(start + 25, nl - start - 25));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << text;
  EXPECT_TRUE(lines[1].starts_with("[i18n] ui_locale_set REFUSED unknown tag \"zh-cn\" "))
      << lines[1];
  EXPECT_NE(lines[1].find("drifted apart"), std::string::npos);
  EXPECT_TRUE(lines[2].starts_with("[i18n] ui locale -> ja (")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(")"));
  EXPECT_TRUE(lines[3].starts_with("[i18n] ui locale -> ko (")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("[i18n] ui locale persist FAILED: ")) << lines[4];
}

}  // namespace
}  // namespace sorvane::shell
