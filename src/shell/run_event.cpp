/*
 * Turns the shell's Exit run event into one exit report with the summon counters and session
 * slots, then stops the local server with the same exit path.
 */
#include "shell/run_event.hpp"

#include "shell/exit_path.hpp"
#include "shell/instance.hpp"

namespace sorvane::shell {

void on_run_event(const platform::AppHandle& app, const platform::RunEvent& event,
                  const Neighbours& neighbours) {
  if (event.kind != platform::RunEventKind::Exit) return;
  ExitSnapshot snap = take_exit_snapshot(summon_count(), last_summon_ms());
  // When session_slots is unwired or answers nullopt, the snapshot keeps the session flags
  // take_exit_snapshot gave it.
  if (neighbours.session_slots) {
    if (auto slots = neighbours.session_slots(app)) {
      snap.lan_session = slots->first;
      snap.cloud_session = slots->second;
    }
  }
  ExitPath path = take_declared_exit_path().value_or(ExitPath::Undeclared);
  report_exit(path, snap);
  if (neighbours.stop_sidecar) neighbours.stop_sidecar(app, ChildTermination::exiting(path));
}

}  // namespace sorvane::shell
