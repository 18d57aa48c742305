/*
 * Records which quit path ended the process and turns it into one "[exit]" log line.
 * declare_exit_path stores the first declared path in an atomic and logs, without overwriting, any
 * later different path; take_declared_exit_path reads and clears it. take_exit_snapshot measures
 * uptime and summon age from the process start. exit_report_text formats these facts with the
 * path's name and description, and report_exit logs the result. fmt_child_termination gives the
 * text for why the local server child was stopped.
 */
#include "shell/exit_path.hpp"

#include <array>
#include <atomic>

#include <fmt/format.h>

#include "forensic/app_dirs.hpp"
#include "forensic/forensic_log.hpp"

namespace sorvane::shell {
namespace {

struct PathRow {
  std::string_view name;
  std::string_view description;
};

// Rows are indexed by the ExitPath value, so their order must match the enum ordinals 0 to 5; at()
// throws for a value outside the table.
constexpr std::array<PathRow, 6> kPaths{{
    {"tray-quit", "the user chose Quit in the tray menu and confirmed it"},
    {"update-install-handoff",
     "quitting on purpose to hand this binary over to the update installer"},
    {"single-instance-yielded",
     "another Sorvane already held the instance identity, so this launch stood down without "
     "starting anything"},
    {"update-mover-finished",
     "this process was the detached update mover, not the app, and its swap is done"},
    {"startup-config-refused",
     "a startup preflight declined the configuration it was given and started nothing — the "
     "preceding log line names the setting and the fix"},
    {"undeclared",
     "the event loop ended with no in-app quit path declaring itself — external termination, an "
     "OS session end, or a quit path that failed to declare; this process cannot tell those "
     "apart"},
}};

// 0 = nothing declared, else ordinal + 1.
std::atomic<std::uint8_t> g_declared{0};

std::string_view session_text(const std::optional<bool>& s) {
  if (!s) return "unknown-here";
  return *s ? "yes" : "no";
}

}  // namespace

std::string_view exit_path_name(ExitPath p) { return kPaths.at(static_cast<std::size_t>(p)).name; }

std::string_view exit_path_description(ExitPath p) {
  return kPaths.at(static_cast<std::size_t>(p)).description;
}

bool declare_exit_path(ExitPath p) {
  // Stored as ordinal plus one so that zero can mean nothing declared; TrayQuit is stored as 1.
  std::uint8_t want = static_cast<std::uint8_t>(p) + 1;
  std::uint8_t expected = 0;
  // Only the first declaration from the empty state succeeds; on failure, compare_exchange leaves
  // the held value in expected.
  if (g_declared.compare_exchange_strong(expected, want, std::memory_order_acq_rel)) return true;
  // Declaring the same path again counts as success and logs nothing.
  if (expected == want) return true;
  forensic::forensic_line(fmt::format(
      "[exit] SECOND exit declaration ignored: already declared '{}', now asked for '{}' — the "
      "first one is what will be reported",
      exit_path_name(static_cast<ExitPath>(expected - 1)), exit_path_name(p)));
  return false;
}

std::optional<ExitPath> take_declared_exit_path() {
  // Exchanging with zero reads and clears in one step, so two concurrent takers cannot both
  // receive the path.
  std::uint8_t v = g_declared.exchange(0, std::memory_order_acq_rel);
  if (v == 0) return std::nullopt;
  return static_cast<ExitPath>(v - 1);
}

std::string format_uptime(std::chrono::nanoseconds d) {
  // Negative durations clamp to zero.
  auto total_ns = d.count() < 0 ? 0 : d.count();
  std::int64_t s = total_ns / 1'000'000'000;
  std::int64_t ns = total_ns % 1'000'000'000;
  // Examples: 90061 s gives "1d01h01m01s", 3725 s gives "1h02m05s", and 75 s gives "1m15s".
  if (s >= 86'400) {
    return fmt::format("{}d{:02}h{:02}m{:02}s", s / 86'400, (s % 86'400) / 3600, (s % 3600) / 60,
                       s % 60);
  }
  if (s >= 3600) return fmt::format("{}h{:02}m{:02}s", s / 3600, (s % 3600) / 60, s % 60);
  if (s >= 60) return fmt::format("{}m{:02}s", s / 60, s % 60);
  // Under a minute, one truncated decimal is shown: 4.56 s gives "4.5s".
  return fmt::format("{}.{}s", s, ns / 100'000'000);
}

std::string exit_report_text(ExitPath p, const ExitSnapshot& s) {
  std::string last;
  if (s.summons == 0) {
    last = "never this session";
  } else if (!s.last_summon_age) {
    last = "unknown";
  } else {
    last = format_uptime(*s.last_summon_age);
  }
  return fmt::format("exit path={} — {} | uptime={} | lan_session={} | cloud_session={} | "
                     "summons={} (last {})",
                     exit_path_name(p), exit_path_description(p),
                     s.uptime ? format_uptime(*s.uptime) : std::string("unknown"),
                     session_text(s.lan_session), session_text(s.cloud_session), s.summons, last);
}

void report_exit(ExitPath p, const ExitSnapshot& s) {
  forensic::forensic_line("[exit] " + exit_report_text(p, s));
}

ExitSnapshot take_exit_snapshot(std::uint32_t summons, std::optional<std::uint64_t> last_summon_ms) {
  ExitSnapshot snap;
  snap.summons = summons;
  auto start = forensic::process_start();
  if (start) {
    // Uptime and summon age use the same steady-clock start; without that start, both stay
    // unknown.
    auto elapsed = std::chrono::steady_clock::now() - *start;
    snap.uptime = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    if (last_summon_ms) {
      auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      // A summon stored at 5000 ms with 65000 ms elapsed gives an age of 60000 ms; a negative
      // difference clamps to zero.
      auto age = static_cast<std::int64_t>(elapsed_ms) - static_cast<std::int64_t>(*last_summon_ms);
      snap.last_summon_age = std::chrono::milliseconds(age < 0 ? 0 : age);
    }
  }
  return snap;
}

std::string fmt_child_termination(const ChildTermination& t) {
  switch (t.kind) {
    case ChildTermination::Kind::Exiting:
      return fmt::format(
          "child terminated: the desktop is exiting (exit-path={}) — no orphan `node server.js` "
          "is left behind",
          exit_path_name(t.path));
    case ChildTermination::Kind::DeviceRetry:
      return "child terminated: device-page Retry is restarting the bring-up (the app stays up)";
    case ChildTermination::Kind::SupervisorGone:
      return "child terminated: the health supervisor declared the local server GONE and is "
             "re-running bring-up (the app stays up)";
  }
  // Reached only for a Kind outside the three enumerators.
  return {};
}

}  // namespace sorvane::shell
