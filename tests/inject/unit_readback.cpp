// Paste read-back: the verdict rule, and a watcher on the simulated desktop that sees a landing,
// a focus that moved, and an element without a readable value.
#include <gtest/gtest.h>

#include <thread>

#include "inject/readback.hpp"
#include "support/sim_desktop.hpp"

namespace sorvane::inject {
namespace {

using namespace std::chrono_literals;
using V = ReadBackVerdict;

// Pins judge_readback's verdict, given a baseline value, a current value and the pasted text. It
// also pins the normalisation used for comparing and the background watcher spawned on the
// simulated desktop's accessibility. The watcher tests run in real time: after spawning, they
// change the foreground window's text, element id or readability, then poll verdict() and
// landing() until a 20-second deadline.
TEST(JudgeReadback, Table) {
  struct Row {
    std::optional<std::string> baseline, current;
    std::string text;
    V want;
  };
  // Confirmed means the normalised text occurs more often in current than in baseline: empty to
  // hello, or hello to hellohello. "say hello" still holds hello only once. Whitespace-only text
  // normalises to nothing and never confirms. A missing baseline gives NotObserved, and a missing
  // current value gives Unavailable.
  const std::vector<Row> rows = {
      {"", "hello", "hello", V::Confirmed},
      {"hello", "hellohello", "hello", V::Confirmed},
      {"hello", "hello", "hello", V::NotObserved},
      {"", "a\n", "a\r\n", V::Confirmed},
      {"x", "x   ", "   ", V::NotObserved},
      {"", "hello world", "world!", V::NotObserved},
      {"hello", "say hello", "hello", V::NotObserved},  // changed, but not more often
      {std::nullopt, "hello", "hello", V::NotObserved},
      {"", std::nullopt, "hello", V::Unavailable},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(judge_readback(r.baseline, r.current, r.text), r.want)
        << r.baseline.value_or("<none>") << " -> " << r.current.value_or("<none>");
  }
  // CRLF becomes LF, and trailing whitespace, including the ideographic space, is trimmed. A lone
  // CR is kept.
  EXPECT_EQ(normalize_readback_text("a\r\nb\r \t\u3000"), "a\nb");
  EXPECT_EQ(normalize_readback_text("a\rb"), "a\rb");
}

struct Watcher : ::testing::Test {
  std::shared_ptr<testing::SimDesktop> sim = testing::SimDesktop::create();
  static constexpr platform::WindowId kWin = 0x1600002;
  Watcher() {
    sim->add_window(kWin, 33, "edit");
    sim->set_foreground(kWin);
  }
  // Waits (real time) for the watch to settle on a verdict other than its start.
  static V settle(const ReadBackWatch& w, V start) {
    // The deadline makes a stuck watcher fail the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (w.verdict() == start && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return w.verdict();
  }
};

TEST_F(Watcher, SeesTheLanding) {
  ReadBackWatch w = spawn_readback_watcher(sim->desktop().accessibility, "hello");
  EXPECT_FALSE(w.landing());
  sim->window(kWin).text = "hello";
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!w.landing() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(w.landing());
  EXPECT_EQ(w.verdict(), V::Confirmed);
}

TEST_F(Watcher, FocusMovedOrNothingToRead) {
  ReadBackWatch moved = spawn_readback_watcher(sim->desktop().accessibility, "hello");
  // A new element id after spawning counts as focus having moved. The verdict then leaves
  // Unavailable for NotObserved, and landing stays false even after another 100ms.
  sim->window(kWin).element_id = "element-2";
  sim->window(kWin).text = "hello";
  EXPECT_EQ(settle(moved, V::Unavailable), V::NotObserved);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(moved.landing());
  moved.stop();

  // Readability is switched off before spawning, so the watcher never gets a value and stays
  // Unavailable.
  sim->window(kWin).value_readable = false;
  ReadBackWatch unreadable = spawn_readback_watcher(sim->desktop().accessibility, "hello");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(unreadable.verdict(), V::Unavailable);
  EXPECT_FALSE(unreadable.landing());

  // A watch that has no watcher thread behind it reports Unavailable and no landing.
  ReadBackWatch none = new_watch_flags();
  EXPECT_EQ(none.verdict(), V::Unavailable);
  EXPECT_FALSE(none.landing());
}

}  // namespace
}  // namespace sorvane::inject
