#include "inject/focus_probe.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "focus/window_info.hpp"
#include "forensic/forensic_log.hpp"
#include "util/channel.hpp"
#include "util/thread.hpp"

namespace sorvane::inject {
namespace {

// The focused element could not be reached from the window's accessible object.
constexpr const char* kNoAccessibleNote = "AT-SPI accessible lookup failed";

std::uint32_t millis_since(platform::Clock& clock, std::chrono::steady_clock::time_point start) {
  auto d = clock.now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

const char* msaa_verdict_word(MsaaVerdict verdict) {
  return verdict == MsaaVerdict::Editable ? "Editable" : "Inconclusive";
}

bool msaa_probe_switched_off(const char* value) {
  return value != nullptr && (std::strcmp(value, "false") == 0 || std::strcmp(value, "0") == 0);
}

MsaaProbeRecord msaa_focus_probe(const platform::Desktop& desktop) {
  auto start = desktop.clock->now();
  MsaaProbeRecord r;
  platform::WindowId fg = desktop.windows->foreground();
  if (fg == 0) {
    r.note = "no foreground window";
    return r;
  }
  std::string title = focus::window_title(*desktop.windows, fg);
  platform::AccessibleFocus facts = desktop.accessibility->focus_probe(fg);
  if (!facts.answered) {
    r.note = facts.note.empty() ? kNoAccessibleNote : facts.note;
    r.elapsed = millis_since(*desktop.clock, start);
    return r;
  }
  r.answered = true;
  r.depth = facts.depth;
  r.role = facts.role;
  r.state = facts.state;
  r.shell_name = !title.empty() && facts.name == title;
  r.elapsed = millis_since(*desktop.clock, start);
  return r;
}

MsaaProbeRecord run_msaa_probe_budgeted(const platform::Desktop& desktop,
                                        std::chrono::milliseconds budget) {
  auto [tx, rx] = util::bounded_channel<MsaaProbeRecord>(1);
  try {
    std::thread t = util::spawn_named("msaa-probe", [desktop, tx = std::move(tx)]() mutable {
      MsaaProbeRecord r;
      try {
        r = msaa_focus_probe(desktop);
      } catch (...) {
        r = MsaaProbeRecord{};
        r.note = "panicked";
      }
      // A receiver that gave up has dropped its end; the answer is discarded then.
      (void)tx.try_send(std::move(r));
    });
    t.detach();
  } catch (const std::system_error&) {
    // No thread: the same as a thread that ended without answering.
  }
  if (auto r = rx.recv_for(budget)) return *r;
  MsaaProbeRecord late;
  late.note = kBudgetExceededNote;
  late.elapsed = static_cast<std::uint32_t>(budget.count());
  return late;
}

MsaaVerdict msaa_verdict(const MsaaProbeRecord& r) {
  bool editable = r.answered && r.depth >= 1 && r.role == platform::a11y::role_text &&
                  (r.state & (platform::a11y::state_unavailable |
                              platform::a11y::state_read_only)) == 0 &&
                  !r.shell_name;
  return editable ? MsaaVerdict::Editable : MsaaVerdict::Inconclusive;
}

std::string describe_msaa_record(const MsaaProbeRecord& r) {
  return fmt::format("msaa answered={} d={} role=0x{:x} state=0x{:x} shellName={} ms={} {}",
                     r.answered, r.depth, r.role, r.state, r.shell_name, r.elapsed, r.note);
}

MsaaVerdict stage1b_msaa(const platform::Desktop& desktop) {
  if (msaa_probe_switched_off(std::getenv(kMsaaSwitch))) {
    forensic::forensic_tagged(
        "inject", "stage1b-msaa SKIPPED (probe disabled by operator env) => Inconclusive");
    return MsaaVerdict::Inconclusive;
  }
  MsaaProbeRecord r = run_msaa_probe_budgeted(desktop);
  MsaaVerdict verdict = msaa_verdict(r);
  forensic::forensic_tagged("inject", fmt::format("stage1b-msaa {} => {}", describe_msaa_record(r),
                                                  msaa_verdict_word(verdict)));
  return verdict;
}

MsaaVerdict stage1b_msaa() { return stage1b_msaa(platform::current_desktop()); }

}  // namespace sorvane::inject
