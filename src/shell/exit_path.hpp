// Exit paths and the exit report: every end of the process is explained by one "[exit]" line.
// A quit path declares its ExitPath first (the first declaration wins); the run-event handler
// or an early end of `run` writes the report. Also ChildTermination, the reason given to the
// local server's stop. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane::shell {

enum class ExitPath : std::uint8_t {
  TrayQuit = 0,
  UpdateInstallHandoff = 1,
  SingleInstanceYielded = 2,
  UpdateMoverFinished = 3,
  StartupConfigRefused = 4,
  Undeclared = 5,
};

std::string_view exit_path_name(ExitPath p);
std::string_view exit_path_description(ExitPath p);

struct ExitSnapshot {
  std::optional<std::chrono::nanoseconds> uptime;
  std::optional<std::chrono::nanoseconds> last_summon_age;
  std::uint32_t summons = 0;
  std::optional<bool> lan_session;
  std::optional<bool> cloud_session;
};

// True when `p` is now the recorded path; false (and a "SECOND" line) when another came first.
bool declare_exit_path(ExitPath p);
// Clears the record and gives what it held.
std::optional<ExitPath> take_declared_exit_path();

std::string format_uptime(std::chrono::nanoseconds d);
std::string exit_report_text(ExitPath p, const ExitSnapshot& s);
// Logs "[exit] " + exit_report_text.
void report_exit(ExitPath p, const ExitSnapshot& s);

// The snapshot's process facts: uptime from the process-start instant, and the summon count and
// the time of the last summon (milliseconds after the process start, when one arrived). Sessions
// are left unknown; the caller fills them when it has the registry.
ExitSnapshot take_exit_snapshot(std::uint32_t summons, std::optional<std::uint64_t> last_summon_ms);

struct ChildTermination {
  enum class Kind : std::uint8_t { Exiting, DeviceRetry, SupervisorGone };
  Kind kind = Kind::Exiting;
  ExitPath path = ExitPath::Undeclared;  // with Exiting

  static ChildTermination exiting(ExitPath p) { return {Kind::Exiting, p}; }
  static ChildTermination device_retry() { return {Kind::DeviceRetry, ExitPath::Undeclared}; }
  static ChildTermination supervisor_gone() { return {Kind::SupervisorGone, ExitPath::Undeclared}; }
};

std::string fmt_child_termination(const ChildTermination& t);

}  // namespace sorvane::shell
