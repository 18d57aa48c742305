// The UIPI delivery check: the integrity table and its log line and refusal.
#include <gtest/gtest.h>

#include "inject/integrity.hpp"
#include "support/forensic_capture.hpp"
#include "support/sim_desktop.hpp"

namespace sorvane::inject {
namespace {

using platform::IntegrityProbeError;
using platform::IntegrityFacts;

// Checks how uipi_verdict ranks sender and target integrity facts, and how check_uipi_delivery
// turns a target_above verdict into a refusal before any window is activated or any input is sent.
// This helper builds IntegrityFacts from either a measured level or an IntegrityProbeError, with a
// fixed target pid of 70. The table test feeds each row straight to uipi_verdict. The fixture puts
// window 4242, owned by pid 70, on a simulated desktop. Each fixture test sets that window's
// integrity and the sim's uiAccess before calling check, and a ForensicCapture collects the log
// line that each check writes.
IntegrityFacts facts(platform::IntegrityLevel sender, platform::IntegrityLevel target,
                     std::optional<bool> ui_access) {
  IntegrityFacts f;
  f.sender = sender;
  f.target = target;
  // Every table row shares pid 70. Only the equal_integrity rows vary the pid, and there pid 0
  // turns an otherwise deliverable case into Unknown.
  f.target_pid = 70;
  f.ui_access = ui_access;
  return f;
}

TEST(UipiVerdict, Table) {
  struct Row {
    const char* name;
    IntegrityFacts facts;
    UipiVerdict want;
  };
  // The rows pin a precedence. uiAccess true yields UiAccess, even over an unknown sender level.
  // Without it, a higher target yields TargetAbove, and an unknown uiAccess counts like false. A
  // target at or below the sender is Deliverable. Any unreadable level is Unknown.
  const Row rows[] = {
      {"target above", facts(0x2000u, 0x3000u, false), UipiVerdict::TargetAbove},
      {"target above, uiAccess unknown", facts(0x2000u, 0x3000u, std::nullopt),
       UipiVerdict::TargetAbove},
      {"target above, with uiAccess", facts(0x2000u, 0x3000u, true), UipiVerdict::UiAccess},
      {"uiAccess wins over an unknown level",
       facts(IntegrityProbeError::OpenTokenDenied, 0x3000u, true), UipiVerdict::UiAccess},
      {"equal", facts(0x2000u, 0x2000u, false), UipiVerdict::Deliverable},
      {"target below", facts(0x3000u, 0x2000u, false), UipiVerdict::Deliverable},
      {"sender unknown", facts(IntegrityProbeError::TokenSize, 0x3000u, false),
       UipiVerdict::Unknown},
      {"target unknown", facts(0x2000u, IntegrityProbeError::OpenProcessDenied, false),
       UipiVerdict::Unknown},
      {"no isolation (X11): always equal", platform::equal_integrity(70),
       UipiVerdict::Deliverable},
      {"no isolation, window without a process", platform::equal_integrity(0),
       UipiVerdict::Unknown},
  };
  // Streaming r.name labels a failure with its row.
  for (const Row& r : rows) EXPECT_EQ(uipi_verdict(r.facts), r.want) << r.name;
}

struct UipiFixture : ::testing::Test {
  std::shared_ptr<testing::SimDesktop> sim = testing::SimDesktop::create();
  UipiFixture() { sim->add_window(4242, 70, "admin console"); }
  util::Status<InjectOutcome> check(platform::WindowId w) {
    return check_uipi_delivery(*sim->desktop().windows, w);
  }
};

TEST_F(UipiFixture, ElevatedTargetIsRefusedBeforeAnythingIsTouched) {
  // Raising the target above the sender's level, which the log shows as 0x2000, is the one case
  // the check refuses.
  sim->window(4242).integrity = 0x3000u;
  testing::ForensicCapture log;
  auto r = check(4242);
  // The refusal comes back on the error side of Status, carrying a complete InjectOutcome rather
  // than a bare code.
  ASSERT_TRUE(r.is_err());
  const InjectOutcome& o = r.error();
  EXPECT_EQ(o.error, codes::target_elevated);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.mode, InjectMode::Cached);
  EXPECT_EQ(o.focus_evidence, std::nullopt);
  EXPECT_EQ(o.detail,
            "target window's process integrity 0x3000 is above Sorvane's 0x2000; Windows UIPI "
            "drops SendInput and Ctrl+V into it without reporting an error, so nothing was typed "
            "and the clipboard was not touched. The row is on the PC's timeline and can be "
            "re-injected into a window that is not elevated.");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "[inject] uipi hwnd=4242 target_pid=70 sender_il=0x2000 target_il=0x3000 "
                "ui_access=false verdict=target_above — Windows UIPI silently drops SendInput and "
                "Ctrl+V into a higher-integrity window (measured 2026-10-16). REFUSED as "
                "INJECT_TARGET_ELEVATED before Stage 1: no foreground switch, no clipboard write, "
                "no keystroke"});
  // No batch and no activation prove that the refusal happens before the keyboard or the
  // foreground is touched.
  EXPECT_TRUE(sim->batches().empty());
  EXPECT_EQ(sim->activations(4242), 0u);
}

TEST_F(UipiFixture, EveryOtherVerdictPasses) {
  testing::ForensicCapture log;
  // An elevated target still passes when uiAccess is true.
  sim->window(4242).integrity = 0x3000u;
  sim->ui_access = true;
  EXPECT_TRUE(check(4242).is_ok());
  sim->ui_access = false;
  // A window id the sim does not know has pid 0, so its target level is logged as
  // unknown(no_window_process). An Unknown verdict is let through, not refused.
  EXPECT_TRUE(check(99).is_ok());  // no such window: no process
  sim->window(4242).integrity = 0x2000u;
  sim->ui_access = std::nullopt;
  // An equal level passes, and an unknown uiAccess is logged as ui_access=unknown.
  EXPECT_TRUE(check(4242).is_ok());
  // Each call logs exactly one line in call order, whether it passes or is refused.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[inject] uipi hwnd=4242 target_pid=70 sender_il=0x2000 target_il=0x3000 "
                "ui_access=true verdict=ui_access",
                "[inject] uipi hwnd=99 target_pid=0 sender_il=0x2000 "
                "target_il=unknown(no_window_process) ui_access=false verdict=unknown",
                "[inject] uipi hwnd=4242 target_pid=70 sender_il=0x2000 target_il=0x2000 "
                "ui_access=unknown verdict=deliverable"}));
}

}  // namespace
}  // namespace sorvane::inject
