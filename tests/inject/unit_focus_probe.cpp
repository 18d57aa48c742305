// The accessibility focus probe: its rule, its real-time budget against a hung application,
// and the switch that turns it off.
#include <gtest/gtest.h>

#include <thread>

#include "inject/focus_probe.hpp"
#include "support/forensic_capture.hpp"
#include "support/sim_desktop.hpp"
#include "support/test_env.hpp"

namespace sorvane::inject {
namespace {

using namespace std::chrono_literals;
namespace a11y = platform::a11y;

MsaaProbeRecord answered(std::uint32_t depth, std::uint32_t role, std::uint32_t state,
                         bool shell_name) {
  MsaaProbeRecord r;
  r.answered = true;
  r.depth = depth;
  r.role = role;
  r.state = state;
  r.shell_name = shell_name;
  return r;
}

TEST(MsaaVerdictRule, Table) {
  struct Row {
    const char* name;
    MsaaProbeRecord record;
    MsaaVerdict want;
  };
  const Row rows[] = {
      {"editable field one hop down", answered(1, a11y::role_text, 0, false), MsaaVerdict::Editable},
      {"focusable state bits do not matter", answered(3, a11y::role_text, 0x100004, false),
       MsaaVerdict::Editable},
      {"read-only", answered(1, a11y::role_text, a11y::state_read_only, false),
       MsaaVerdict::Inconclusive},
      {"disabled", answered(1, a11y::role_text, a11y::state_unavailable, false),
       MsaaVerdict::Inconclusive},
      {"the window itself (depth 0)", answered(0, a11y::role_text, 0, false),
       MsaaVerdict::Inconclusive},
      {"named like the window", answered(1, a11y::role_text, 0, true), MsaaVerdict::Inconclusive},
      {"not a text role", answered(1, 0x2B, 0, false), MsaaVerdict::Inconclusive},
      {"role query failed", answered(1, a11y::unknown, a11y::unknown, false),
       MsaaVerdict::Inconclusive},
      {"not answered", MsaaProbeRecord{}, MsaaVerdict::Inconclusive},
  };
  for (const Row& r : rows) EXPECT_EQ(msaa_verdict(r.record), r.want) << r.name;
}

struct ProbeFixture : ::testing::Test {
  std::shared_ptr<testing::SimDesktop> sim = testing::SimDesktop::create();
  static constexpr platform::WindowId kEditor = 0x2a00005;

  ProbeFixture() {
    auto& w = sim->add_window(kEditor, 70, "notes — Editor");
    w.a11y.answered = true;
    w.a11y.depth = 1;
    w.a11y.role = a11y::role_text;
    w.a11y.state = 0;
    w.a11y.name = "body";
    sim->set_foreground(kEditor);
  }
  // Waits (real time) until no probe call runs on the simulated desktop any more.
  bool probes_finish_within(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (sim->probes_running() > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

TEST_F(ProbeFixture, AnswerWithinTheBudgetDecides) {
  // No latency: the budget is real time, and a loaded machine may stall the probe's thread.
  sim->window(kEditor).a11y_latency = 0ms;
  testing::ForensicCapture log;
  EXPECT_EQ(stage1b_msaa(sim->desktop()), MsaaVerdict::Editable);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[inject] stage1b-msaa msaa answered=true d=1 role=0x2a state=0x0 "
                             "shellName=false ms=0  => Editable"});  // the empty note leaves its blank

  sim->window(kEditor).a11y.name = "notes — Editor";  // the element only repeats the title
  EXPECT_EQ(stage1b_msaa(sim->desktop()), MsaaVerdict::Inconclusive);
}

TEST_F(ProbeFixture, HungApplicationCostsOnlyTheBudgetAndItsThreadEnds) {
  sim->window(kEditor).a11y_latency = 4000ms;
  testing::ForensicCapture log;
  auto start = std::chrono::steady_clock::now();
  MsaaVerdict verdict = stage1b_msaa(sim->desktop());
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(verdict, MsaaVerdict::Inconclusive);
  EXPECT_GE(took, 115ms);
  EXPECT_LT(took, 2s);  // about the 120 ms budget, far from the 4 s hang
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "[inject] stage1b-msaa msaa answered=false d=0 role=0x0 state=0x0 "
                "shellName=false ms=120 budget exceeded — the foreground app did not answer in "
                "time => Inconclusive"});
  // The abandoned probe thread still finishes on its own once the application answers.
  EXPECT_EQ(sim->probes_running(), 1u);
  EXPECT_TRUE(probes_finish_within(60s));
}

TEST_F(ProbeFixture, RecordsOfTheProbeItself) {
  auto d = sim->desktop();
  sim->window(kEditor).a11y = platform::AccessibleFocus{};  // no accessible object
  MsaaProbeRecord none = msaa_focus_probe(d);
  EXPECT_FALSE(none.answered);
  EXPECT_EQ(none.note, "AT-SPI accessible lookup failed");

  sim->set_foreground(0);
  EXPECT_EQ(msaa_focus_probe(d).note, "no foreground window");
}

TEST(MsaaSwitch, OnlyExactFalseOrZeroTurnsTheProbeOff) {
  struct Row {
    const char* value;
    bool off;
  };
  const Row rows[] = {{nullptr, false}, {"0", true},    {"false", true}, {"False", false},
                      {"off", false},   {"FALSE", false}, {" 0", false},  {"0 ", false},
                      {"", false},      {"1", false}};
  for (const Row& r : rows) {
    EXPECT_EQ(msaa_probe_switched_off(r.value), r.off) << (r.value ? r.value : "(unset)");
  }
}

TEST_F(ProbeFixture, SwitchedOffStartsNoProbeAndSaysSo) {
  sim->window(kEditor).a11y_latency = 50ms;
  testing::ScopedEnv off(kMsaaSwitch, "0");
  testing::ForensicCapture log;
  EXPECT_EQ(stage1b_msaa(sim->desktop()), MsaaVerdict::Inconclusive);
  EXPECT_EQ(sim->probes_running(), 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[inject] stage1b-msaa SKIPPED (probe disabled by operator env) => "
                             "Inconclusive"});

  // Any other value runs the probe; no latency here, so a loaded machine cannot push the answer
  // past the real-time budget.
  sim->window(kEditor).a11y_latency = 0ms;
  testing::ScopedEnv other(kMsaaSwitch, "off");
  EXPECT_EQ(stage1b_msaa(sim->desktop()), MsaaVerdict::Editable);
}

}  // namespace
}  // namespace sorvane::inject
