// Keystroke typing: the line splitter with its line breaks per application, the batches the
// keyboard receives, and a failed batch that pins the application.
#include <gtest/gtest.h>

#include "inject/app_learning.hpp"
#include "inject/typing.hpp"
#include "support/sim_desktop.hpp"

namespace sorvane::inject {
namespace {

using platform::DesktopError;
using platform::KeyEvent;

// What a typer was asked to do: "u:<text>" per type_units call, "S" per Shift+Enter, "E" per
// Enter.
struct RecordingTyper {
  std::vector<std::string> calls;
  TextTyper typer() {
    return TextTyper{[this](std::u16string_view units) {
                       std::string s;
                       for (char16_t u : units) s += u < 0x80 ? static_cast<char>(u) : '?';
                       calls.push_back("u:" + s);
                       return util::Result<std::size_t, InjectError>(util::Ok{units.size()});
                     },
                     [this](bool shift_enter) {
                       calls.push_back(shift_enter ? "S" : "E");
                       return util::Result<std::size_t, InjectError>(util::Ok{std::size_t{1}});
                     }};
  }
};

TEST(TypeLines, TerminatorsAndLineBreaksPerApplication) {
  struct Row {
    std::string text;
    std::optional<std::string> app;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {"a\r\nb", "Notepad", {"u:a", "E", "u:b"}},    {"a\r\nb", "gedit", {"u:a", "S", "u:b"}},
      {"a\r\nb", std::nullopt, {"u:a", "S", "u:b"}}, {"a\n\nb", "gedit", {"u:a", "S", "S", "u:b"}},
      {"a\n\rb", "gedit", {"u:a", "S", "S", "u:b"}}, {"\n", "gedit", {"S"}},
      {"a\rb\n", "gedit", {"u:a", "S", "u:b", "S"}}, {"", "gedit", {}},
      {"one line", "notepad2", {"u:one line"}},
  };
  for (const Row& r : rows) {
    RecordingTyper rec;
    EXPECT_TRUE(type_text_for_app(rec.typer(), r.text, r.app).is_ok());
    EXPECT_EQ(rec.calls, r.want) << r.text;
  }
}

TEST(TypeLines, ZeroUnitsIsARefusalAndTheFirstErrorEndsIt) {
  int calls = 0;
  TextTyper zero{
      [&](std::u16string_view) {
        ++calls;
        return util::Result<std::size_t, InjectError>(util::Ok{std::size_t{0}});
      },
      [](bool) { return util::Result<std::size_t, InjectError>(util::Ok{std::size_t{1}}); }};
  auto r = type_lines(zero, "a\nb", true);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), InjectError::sendinput_rejected());
  EXPECT_EQ(calls, 1);
}

struct Typing : ::testing::Test {
  std::shared_ptr<testing::SimDesktop> sim = testing::SimDesktop::create();
  testing::ScopedDesktop scoped{sim->desktop()};
  static constexpr platform::WindowId kWin = 0x1e00004;
  Typing() {
    sim->add_window(kWin, 80, "chat");
    sim->set_foreground(kWin);
  }
};

TEST_F(Typing, OneBatchPerLineAndPerLineBreak) {
  InjectOutcome out = type_text_sendinput("hi\n\xF0\x9F\x98\x80", std::string("gedit"));
  EXPECT_EQ(out,
            (InjectOutcome{std::nullopt, std::nullopt, true, InjectMode::SendInput, std::nullopt}));
  auto batches = sim->batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], unicode_key_events(u"hi"));
  EXPECT_EQ(batches[1], key_step_events(kShiftEnterSteps));
  // Outside the BMP: two units, four events.
  ASSERT_EQ(batches[2].size(), 4u);
  EXPECT_EQ(batches[2], unicode_key_events(u"\U0001F600"));
  EXPECT_EQ(sim->window(kWin).text, "hi\n\xF0\x9F\x98\x80");
}

TEST_F(Typing, AFailedBatchAnswersTheErrorAndPinsTheApplication) {
  std::size_t delivered = 99;
  sim->script_send({3, DesktopError{DesktopError::Kind::System, 3, "XTestFakeKeyEvent"}});
  InjectOutcome out = type_text_sendinput("foo", std::string("footerm"), &delivered);
  EXPECT_EQ(out, (InjectOutcome{"sendinput call failed: X11 error: 3", codes::sendinput_fail, false,
                                InjectMode::SendInput, std::nullopt}));
  EXPECT_EQ(delivered, 3u);
  EXPECT_TRUE(is_clipboard_pinned("footerm"));

  // Without a reason the refusal is variant 0; without a name nothing is learned.
  sim->script_send({0, std::nullopt});
  InjectOutcome unnamed = type_text_sendinput("x", std::nullopt);
  EXPECT_EQ(unnamed.detail, "sendinput call failed: SendInput rejected by app (returned 0)");
}

// Control characters other than tab and line breaks would act as keys (Escape, Backspace,
// Delete): they are dropped from the typed text, and the outcome says how many.
TEST_F(Typing, ControlCharactersAreDroppedAndCounted) {
  struct Row {
    std::string text;
    std::string typed;
    std::size_t dropped;
  };
  const Row rows[] = {
      {"plain\ttext", "plain\ttext", 0},
      {"a\x1b[2Jb", "a[2Jb", 1},
      {std::string("x\0y\x08z\x7f\x01", 7), "xyz", 4},
      {"\x1b\x1b", "", 2},
      {"keep \xC2\x85 C1 and \xE2\x80\xAE RTL", "keep \xC2\x85 C1 and \xE2\x80\xAE RTL", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.typed);
    std::size_t dropped = 99;
    EXPECT_EQ(drop_control_characters(r.text, &dropped), r.typed);
    EXPECT_EQ(dropped, r.dropped);
  }
  InjectOutcome out = type_text_sendinput("a\x1b\x7f" "b\r\nc", std::string("gedit"));
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(sim->window(kWin).text, "ab\nc");
  ASSERT_TRUE(out.detail);
  EXPECT_EQ(out.detail->rfind("2 control character(s) dropped from the typed text", 0), 0u)
      << *out.detail;
}

TEST_F(Typing, APartLineBreakReleasesTheKeysItLeftDown) {
  sim->script_send({2, std::nullopt});
  auto r = send_line_break(*sim->desktop().keyboard, true);
  ASSERT_TRUE(r.is_err());
  auto batches = sim->batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1], (std::vector<KeyEvent>{{KeyEvent::Kind::KeyUp, platform::vk::enter},
                                               {KeyEvent::Kind::KeyUp, platform::vk::shift}}));
  EXPECT_TRUE(sim->held_keys().empty());
}

}  // namespace
}  // namespace sorvane::inject
