// The self-focus report and its judgement of this program's own window in front.
#include <gtest/gtest.h>

#include "focus/self_focus.hpp"
#include "support/forensic_capture.hpp"
#include "support/sim_desktop.hpp"

namespace sorvane::focus {
namespace {

using namespace std::chrono_literals;

// Two windows of this program and one foreign one, with the main window in front; `record` holds
// the latest report, and the probe checks it against the live foreground and the simulated clock.
struct SelfFocusFixture : ::testing::Test {
  std::shared_ptr<testing::SimDesktop> sim = testing::SimDesktop::create();
  SelfFocusRecord record;
  static constexpr platform::WindowId kMain = 0x800001;
  static constexpr platform::WindowId kCapsule = 0x800020;

  SelfFocusFixture() {
    sim->add_window(kMain, sim->self_pid, "Sorvane");
    sim->add_window(kCapsule, sim->self_pid, "capsule");
    sim->add_window(0x100, 70, "notes");
    sim->set_foreground(kMain);
  }
  SelfFocusFinding probe() {
    return probe_self_focus(*sim->desktop().windows, sim->clock(), record);
  }
  void report(std::optional<platform::WindowId> w, bool editable) {
    self_focus_report(record, sim->clock(), w, editable);
  }
  static std::optional<SelfFocusRefusal> refusal(const SelfFocusFinding& f) {
    if (auto* r = std::get_if<OwnNotEditable>(&f)) return r->reason;
    return std::nullopt;
  }
};

// A report of exactly 10 s is still fresh and one more nanosecond makes it stale, so the age limit
// is inclusive.
TEST_F(SelfFocusFixture, ReportCountsForTenSecondsExactly) {
  report(kMain, true);
  sim->clock().advance(10s);
  auto fresh = probe();
  ASSERT_TRUE(std::holds_alternative<OwnEditable>(fresh));
  EXPECT_EQ(std::get<OwnEditable>(fresh).window, kMain);

  sim->clock().advance(1ns);
  EXPECT_EQ(refusal(probe()), SelfFocusRefusal::Stale);

  report(kMain, true);  // the page's beat refreshes it
  sim->clock().advance(3s);
  EXPECT_TRUE(std::holds_alternative<OwnEditable>(probe()));
}

// With no report it is Absent, with a non-editable report Reported, and with a report for the
// capsule OtherWindow; a foreign or empty foreground is ForegroundNotOwn whatever the record
// holds.
TEST_F(SelfFocusFixture, Findings) {
  EXPECT_EQ(refusal(probe()), SelfFocusRefusal::Absent);

  report(kMain, false);
  EXPECT_EQ(refusal(probe()), SelfFocusRefusal::Reported);

  report(kCapsule, true);  // only the latest report counts, with its window
  EXPECT_EQ(refusal(probe()), SelfFocusRefusal::OtherWindow);

  sim->set_foreground(0x100);
  EXPECT_TRUE(std::holds_alternative<ForegroundNotOwn>(probe()));
  sim->set_foreground(0);
  EXPECT_TRUE(std::holds_alternative<ForegroundNotOwn>(probe()));

  EXPECT_STREQ(self_focus_refusal_word(SelfFocusRefusal::Stale),
               "stale(report older than TTL — renderer not answering)");
  EXPECT_STREQ(self_focus_refusal_word(SelfFocusRefusal::OtherWindow),
               "other-window(report names a different Sorvane window)");
}

// Reports with no window id or with id 0 are each dropped with a log line, and the earlier valid
// report stays in force.
TEST_F(SelfFocusFixture, ReportWithoutWindowIdIsDroppedAndTheOldOneStays) {
  report(kMain, true);
  testing::ForensicCapture log;
  report(std::nullopt, false);
  report(0, false);
  EXPECT_TRUE(std::holds_alternative<OwnEditable>(probe()));
  EXPECT_EQ(log.matching("report DROPPED").size(), 2u);
  EXPECT_EQ(log.lines().front(),
            "[self-focus] report DROPPED — the invoking window has no XID, so nothing could be "
            "cross-checked against the live foreground");
}

}  // namespace
}  // namespace sorvane::focus
