// The GUI focus verdict, its log line and the focus diagnostic, on the simulated desktop.
#include <gtest/gtest.h>

#include "focus/focus_diagnostic.hpp"
#include "focus/gui_focus.hpp"
#include "support/forensic_capture.hpp"
#include "support/sim_desktop.hpp"

namespace sorvane::focus {
namespace {

using platform::GuiFocusFacts;
namespace flags = platform::gui_flags;

// ime_asked is true only when there is a focus window, so a probe with focus 0 reads as "not
// asked".
GuiFocusFacts facts(bool gui_ok, platform::WindowId focus, std::uint32_t f, std::uint64_t himc) {
  GuiFocusFacts g;
  g.gui_ok = gui_ok;
  g.focus = focus;
  g.flags = f;
  g.ime_asked = focus != 0;
  g.input_context = himc;
  return g;
}

TEST(GuiFocusVerdict, Table) {
  struct Row {
    const char* name;
    GuiFocusFacts probe;
    GuiFocusState want;
  };
  // A failed read is Unknown whatever else it holds; no focus or any menu or move-size flag gives
  // NotInput; caret_blinking alone does not block; a focus window with an input context is Input,
  // and one with context 0 is Unknown, not NotInput.
  const Row rows[] = {
      {"read failed", facts(false, 7, 0, 9), GuiFocusState::Unknown},
      {"no focus window", facts(true, 0, 0, 0), GuiFocusState::NotInput},
      {"menu open", facts(true, 7, flags::in_menu_mode, 9), GuiFocusState::NotInput},
      {"move or resize", facts(true, 7, flags::in_move_size, 9), GuiFocusState::NotInput},
      {"system menu", facts(true, 7, flags::in_system_menu, 9), GuiFocusState::NotInput},
      {"popup menu", facts(true, 7, flags::in_popup_menu, 9), GuiFocusState::NotInput},
      {"caret blinking only, with context", facts(true, 7, flags::caret_blinking, 9),
       GuiFocusState::Input},
      {"focus with context", facts(true, 7, 0, 9), GuiFocusState::Input},
      {"focus without context", facts(true, 7, 0, 0), GuiFocusState::Unknown},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(gui_focus_verdict(r.probe), r.want) << r.name;
  }
}

TEST(GuiFocusVerdict, ClassifyReadsTheForegroundAndLogsTheProbe) {
  auto sim = testing::SimDesktop::create();
  auto& w = sim->add_window(0x3a00007, 50, "Editor");
  w.gui.flags = flags::caret_blinking;
  w.gui.focus = 0x3a0000c;
  w.gui.caret = 0x3a0000c;
  w.gui.input_context = 0x1f;
  w.gui.focus_class = "GtkEntry";
  sim->set_foreground(0x3a00007);
  testing::ForensicCapture log;

  EXPECT_EQ(classify_gui_focus(*sim->desktop().windows), GuiFocusState::Input);
  // The probe is logged with flags, windows and context in hex, along with the focus window's
  // class.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[inject] stage1b state=Input gui_ok=true flags=0x1 focus=0x3a0000c "
                             "class=GtkEntry caret=0x3a0000c himc=0x1f"});

  // With nothing in front the read counts as failed (gui_ok=false), so the verdict is Unknown, and
  // with no focus window the context shows as "(not asked)".
  sim->set_foreground(0);  // nothing in front: an empty probe, never NotInput
  EXPECT_EQ(classify_gui_focus(*sim->desktop().windows), GuiFocusState::Unknown);
  EXPECT_EQ(log.lines().back(), "[inject] stage1b state=Unknown gui_ok=false flags=0x0 focus=0x0 "
                                "class=(none) caret=0x0 himc=(not asked)");
}

TEST(FocusDiagnostic, MenuOpenWouldRefuseAndKeysKeepTheirOrder) {
  auto sim = testing::SimDesktop::create();
  sim->add_process(60, "/usr/bin/gedit");
  auto& w = sim->add_window(0x1200003, 60, "notes \"draft\"");
  w.gui.flags = flags::in_popup_menu;
  w.gui.focus = 0x1200003;
  sim->set_foreground(0x1200003);
  testing::ForensicCapture log;

  // The popup-menu flag makes the verdict NotInput, and that verdict carries the refusal
  // INJECT_NO_TEXT_TARGET.
  FocusDiagnostic d = focus_diagnostic(*sim->desktop().windows);
  // dump() keeps the keys in their fixed order, and window ids come out as decimal numbers.
  EXPECT_EQ(serialize_focus_diagnostic(d).dump(),
            R"({"verdict":"NotInput","would_refuse":"INJECT_NO_TEXT_TARGET",)"
            R"("foreground_hwnd":18874371,"foreground_title":"notes \"draft\"",)"
            R"("foreground_process":"gedit","focus_hwnd":18874371,"caret_hwnd":0,)"
            R"("gui_info_ok":true,"focus_is_foreground":true})");
  // The log line repeats the title inside quotes, with its inner quotes escaped.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "[probe] verdict=NotInput refuse=INJECT_NO_TEXT_TARGET fg=0x1200003 [gedit] "
                "\"notes \\\"draft\\\"\" focus=0x1200003 caret=0x0 gui_ok=true focus_is_fg=true"});
}

TEST(FocusDiagnostic, OwnWindowIsReportedLikeAnyOtherAndNothingInFrontNeverFails) {
  auto sim = testing::SimDesktop::create();
  sim->add_process(sim->self_pid, "/opt/sorvane/sorvane");
  sim->add_window(0x800001, sim->self_pid, "Sorvane");
  sim->set_foreground(0x800001);
  // This program's own window is reported with its title and executable name, not skipped as
  // describe_window does.
  FocusDiagnostic own = gather_focus_diagnostic(*sim->desktop().windows);
  EXPECT_EQ(own.foreground_hwnd, 0x800001u);
  EXPECT_EQ(own.foreground_title, "Sorvane");
  EXPECT_EQ(own.foreground_process, "sorvane");
  EXPECT_EQ(own.verdict, GuiFocusState::Unknown);  // X11: no input context is ever visible
  EXPECT_FALSE(own.would_refuse);

  sim->set_foreground(0);
  // With nothing in front every field takes its empty value and would_refuse is null, with no
  // error.
  util::OrderedJson none = serialize_focus_diagnostic(gather_focus_diagnostic(*sim->desktop().windows));
  EXPECT_EQ(none["verdict"], "Unknown");
  EXPECT_TRUE(none["would_refuse"].is_null());
  EXPECT_EQ(none["foreground_hwnd"], 0);
  EXPECT_EQ(none["foreground_title"], "");
  EXPECT_EQ(none["gui_info_ok"], false);
  EXPECT_EQ(none["focus_is_foreground"], false);
}

}  // namespace
}  // namespace sorvane::focus
