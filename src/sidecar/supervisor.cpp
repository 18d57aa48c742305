#include "sidecar/supervisor.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "shell/exit_path.hpp"
#include "sidecar/local_http.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace sorvane::sidecar {
namespace {

void log(std::string_view text) { forensic::forensic_tagged("sidecar", text); }

void pause(const SidecarLinks& links, std::chrono::milliseconds d) {
  if (links.sleep) {
    links.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

bool is_up(const SidecarPhase& p) { return up_endpoint(p).has_value(); }

// Lets go of `supervisor_running`. A bring-up that came up just before could not start its own
// supervisor while this one still held the flag: when the phase is up again and nobody took
// the flag since, this thread goes on as that server's supervisor (true).
bool stand_down(SidecarState& state) {
  state.supervisor_running.store(false);
  return is_up(state.phase()) && !state.supervisor_running.exchange(true);
}

}  // namespace

void spawn_supervisor(const LinksPtr& links) {
  auto& state = *links->state;
  if (state.supervisor_running.exchange(true)) return;
  try {
    std::thread t = util::spawn_named("sorvane-supervisor", [links] { supervisor_loop(links); });
    t.detach();
  } catch (const std::system_error& e) {
    state.supervisor_running.store(false);
    log(fmt::format("supervisor thread FAILED to start ({})", e.what()));
  }
}

void supervisor_loop(const LinksPtr& links) {
  auto& state = *links->state;
  const auto& t = links->supervisor;
  const std::string host = state.host;
  const std::uint16_t port = state.port;
  unsigned misses = 0;
  const std::string gone_text = shell::fmt_child_termination(shell::ChildTermination::supervisor_gone());
  for (;;) {
    pause(*links, t.pause);
    auto [watched, changes] = state.phase_and_changes();
    if (!is_up(watched)) {
      if (stand_down(state)) {
        misses = 0;
        continue;
      }
      return;
    }
    auto reply = http_get_local(host, port, "/api/health", t.ask_limit);
    if (reply.is_ok() && reply.value().status == 200) {
      // Whatever holds the port after an outage may be another user's listener: it is never
      // taken for our server.
      if (misses > 0) {
        if (auto why = foreign_local_listener(*links)) {
          report_foreign_listener(*links, *why, "supervisor", /*empty_lan=*/true);
          state.stop_sidecar(gone_text);
          if (stand_down(state)) {
            misses = 0;
            continue;
          }
          return;
        }
      }
      misses = 0;
      state.settle_if_stable(t.settle_window);
      continue;
    }
    ++misses;
    log(fmt::format("supervisor: /api/health unanswered ({}/{})", misses, kSupervisorMisses));
    if (misses < kSupervisorMisses) continue;

    std::uint32_t n = state.note_restart();
    std::optional<std::string> tail = state.take_last_stderr();
    if (n > kSupervisorRestarts) {
      SidecarError e = err::SupervisorGaveUp{kSupervisorRestarts, tail};
      log(fmt::format("supervisor: giving up after {} consecutive automatic restarts with no stable "
                      "recovery — {}",
                      kSupervisorRestarts, display(e)));
      state.stop_sidecar(gone_text);
      SidecarPhase failed = phase::Failed{e};
      state.set_phase(failed);
      state.supervisor_running.store(false);
      emit_sidecar_state(*links, failed, std::nullopt);
      return;
    }
    auto delay = t.backoff_unit * (1u << (n - 1));
    std::string said;
    if (tail) {
      std::string_view trimmed = util::trim(*tail);
      if (!trimmed.empty()) said = fmt::format(" — it last said: {}", trimmed);
    }
    log(fmt::format("supervisor: local server is GONE — waiting {}s before automatic restart {}/{} "
                    "(never silent){}",
                    std::chrono::duration_cast<std::chrono::seconds>(delay).count(), n,
                    kSupervisorRestarts, said));
    pause(*links, delay);
    // A retry may have brought a new server up while this thread slept: the phase was set again
    // (perhaps to the same value). That server is not the one declared gone; it is watched, not
    // killed.
    if (state.phase_and_changes().second != changes) {
      log("supervisor: restart SKIPPED — the phase changed during the back-off (a bring-up ran "
          "meanwhile); the server it left is watched afresh");
      misses = 0;
      if (is_up(state.phase())) continue;
      if (stand_down(state)) continue;
      return;
    }
    if (state.bring_up_in_flight.exchange(true)) {
      log("supervisor: restart SKIPPED — a bring-up is already in flight (D8 reentrancy guard); the "
          "in-flight run will emit its own terminal status");
      state.supervisor_running.store(false);
      return;
    }
    state.stop_sidecar(gone_text);
    state.set_phase(phase::Resolving{});
    // Cleared before the bring-up, so that its success can start the next supervisor.
    state.supervisor_running.store(false);
    emit_sidecar_state(*links, phase::Resolving{}, std::nullopt);
    if (links->restart_bring_up) {
      links->restart_bring_up(links);
    } else {
      sidecar_bring_up(links);
    }
    return;
  }
}

}  // namespace sorvane::sidecar
