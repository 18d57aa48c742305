/*
 * Runs one bring-up of the local server and keeps the `lan` channel pointed at it.
 * `bring_up_channels` resets the phase to Resolving and, guarded by the atomic
 * `bring_up_in_flight` flag, starts `sidecar_bring_up` on a detached named thread;
 * `InFlightRelease` clears the flag when that run ends. `sidecar_bring_up` either takes the
 * SORVANE_SERVER_URL value or calls `start_sidecar`. That loop performs each action the bring-up
 * machine answers (resolve, spawn, health check, probe, clear) and feeds the outcome back as an
 * event until the phase is terminal. `ensure_dialed` and `refuse_foreign_redial` re-check who owns
 * the listener before `lan` dials the endpoint again.
 */
#include "sidecar/bring_up.hpp"

#include <unistd.h>

#include <system_error>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "sidecar/adopt.hpp"
#include "sidecar/io.hpp"
#include "sidecar/local_http.hpp"
#include "sidecar/machine.hpp"
#include "sidecar/runtime.hpp"
#include "sidecar/supervisor.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace sorvane::sidecar {
namespace fs = std::filesystem;
namespace {

void log(std::string_view tag, std::string_view text) { forensic::forensic_tagged(tag, text); }

// Lets `std::visit` take one lambda per alternative; the deduction guide below builds it from the
// lambdas' types.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Done and Fail end the loop; the loop also stops once the machine's phase is terminal.
bool action_ends_run(const SidecarAction& a) {
  return std::holds_alternative<act::Done>(a) || std::holds_alternative<act::Fail>(a);
}

// Clears `bring_up_in_flight` on every way out of a run, a thrown one included.
struct InFlightRelease {
  SidecarState& state;
  ~InFlightRelease() { state.bring_up_in_flight.store(false); }
};

// What the driver holds of the process it started.
struct Kept {
  std::unique_ptr<platform::ChildProcess> child;
  std::shared_ptr<StderrTail> tail;
  std::optional<ReaderHandle> reader;
};

}  // namespace

// Example: resource_dir = exe_dir = /opt/s, no development folders and cwd = /home/u give
// /opt/s/resources, /opt/s, /opt/s/resources, /opt/s, /home/u/resources. Duplicates are not
// removed.
std::vector<fs::path> bring_up_candidates(const std::optional<fs::path>& resource_dir,
                                          const std::optional<fs::path>& exe_dir,
                                          const std::vector<fs::path>& development,
                                          const std::optional<fs::path>& cwd) {
  std::vector<fs::path> out;
  if (resource_dir) {
    out.push_back(*resource_dir / "resources");
    out.push_back(*resource_dir);
  }
  if (exe_dir) {
    out.push_back(*exe_dir / "resources");
    out.push_back(*exe_dir);
  }
  out.insert(out.end(), development.begin(), development.end());
  if (cwd) out.push_back(*cwd / "resources");
  return out;
}

std::vector<fs::path> program_candidates() {
  std::optional<fs::path> exe_dir;
  std::error_code ec;
  // When the link cannot be read, `exe_dir` stays empty and contributes no folders.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) exe_dir = exe.parent_path();
  // A release build never runs a script from the working directory: that folder is not its own.
  std::optional<fs::path> cwd;
  if (development_build()) {
    fs::path here = fs::current_path(ec);
    if (!ec) cwd = here;
  }
  std::vector<fs::path> out = bring_up_candidates(exe_dir, exe_dir, server_js_candidates(), cwd);
  // Test runs point a development build at a fixture script; a release build has no such door.
  if (auto dev = development_script_dir()) out.insert(out.begin(), *dev);
  return out;
}

void emit_sidecar_state(const SidecarLinks& links, const SidecarPhase& phase, std::optional<std::string> endpoint) {
  if (!links.emit_status) return;
  try {
    links.emit_status(sidecar_status_of(phase, std::move(endpoint)));
  } catch (...) {
    // Best effort: a page that cannot be told reads the next status.
  }
}

void spawn_cloud_dial(const LinksPtr& links) {
  if (links->start_cloud_dial) links->start_cloud_dial();
}

void bring_up_channels(const LinksPtr& links) {
  auto& state = *links->state;
  log("channel", "bring-up: LAN + cloud both resident");
  // These run before the in-flight test, so even a skipped call resets the restarts and tells the
  // pages "resolving".
  state.set_phase(phase::Resolving{});
  state.reset_restarts();
  emit_sidecar_state(*links, phase::Resolving{}, std::nullopt);
  // `exchange` answers the old value; true means another run holds the flag.
  if (state.bring_up_in_flight.exchange(true)) {
    log("sidecar",
        "bring-up SKIPPED — one is already in flight (D8 reentrancy guard); the in-flight run will "
        "emit its own terminal status");
  } else {
    try {
      // The lambda copies the shared pointer, which keeps the links alive for the whole detached
      // run.
      std::thread t = util::spawn_named("sorvane-bring-up", [links] { sidecar_bring_up(links); });
      t.detach();
    } catch (const std::system_error& e) {
      // No run started, so nothing else would clear the flag.
      state.bring_up_in_flight.store(false);
      log("sidecar", fmt::format("bring-up thread FAILED to start ({})", e.what()));
    }
  }
  // The cloud dial starts whether or not the local run was skipped.
  spawn_cloud_dial(links);
}

void sidecar_bring_up(const LinksPtr& links) {
  auto& state = *links->state;
  // Declared first, so the flag clears on every return and on a thrown exception.
  InFlightRelease release{state};
  // A set but empty value also takes this path. No process is started and no supervisor runs; only
  // the LAN watch does.
  if (auto url = links->server_url ? links->server_url() : std::nullopt) {
    log("sidecar", fmt::format("SORVANE_SERVER_URL set → dev mode, bypassing sidecar ({})", *url));
    state.set_endpoint(*url);
    SidecarPhase adopted = phase::AdoptedExternal{*url};
    state.set_phase(adopted);
    emit_sidecar_state(*links, adopted, *url);
    if (links->dial_lan) links->dial_lan(*url);
    spawn_lan_watch(state, links->lan, links->sleep);
    return;
  }
  // Host and port always come from the state, whatever the launch settings say, so the driver and
  // later redial checks use the same endpoint.
  SidecarLaunch launch = links->launch ? links->launch() : sidecar_launch_config();
  launch.host = state.host;
  launch.port = state.port;
  log("sidecar", "bring-up: starting (resolve → spawn → handshake → health)");
  BringUpResult result = start_sidecar(launch);
  // Stored even on failure; a failed run hands back no child.
  state.store_child(std::move(result.child));
  state.store_stderr_tail(std::move(result.stderr_tail));
  // Only an up phase yields an endpoint; then `lan` is dialled and the LAN watch and the
  // supervisor are started.
  if (auto endpoint = up_endpoint(result.phase)) {
    state.set_endpoint(*endpoint);
    state.set_phase(result.phase);
    emit_sidecar_state(*links, result.phase, *endpoint);
    if (links->dial_lan) links->dial_lan(*endpoint);
    spawn_lan_watch(state, links->lan, links->sleep);
    spawn_supervisor(links);
    return;
  }
  state.set_phase(result.phase);
  emit_sidecar_state(*links, result.phase, std::nullopt);
  // Empties the `lan` slot so that no session to a server that never came up remains.
  if (links->empty_lan_slot) links->empty_lan_slot();
  log("sidecar", fmt::format("bring-up FAILED: {}", debug_form(result.phase)));
}

BringUpResult start_sidecar(const SidecarLaunch& launch) {
  BringUpMachine m{fmt::format("http://{}:{}", launch.host, launch.port), launch.port};
  SidecarAction action = act::Resolve{};
  Kept kept;
  std::optional<fs::path> script;

  while (!action_ends_run(action)) {
    std::optional<SidecarEvent> event;
    if (std::holds_alternative<act::Resolve>(action)) {
      // The resolved script is kept for both the Spawn and the Probe steps.
      script = resolve_server_js(launch.candidates);
      event = script ? SidecarEvent(ev::Resolved{}) : SidecarEvent(ev::ResolveFailed{});
    } else if (std::holds_alternative<act::Spawn>(action)) {
      if (!script) {
        // The machine never spawns before a script was found; should it, nothing is started.
        return BringUpResult{nullptr, phase::Failed{err::ResolveFailed{}}, nullptr};
      }
      SpawnInputs in{launch.node, *script, launch.port, launch.db_path, launch.data_dir, launch.handshake_timeout};
      SpawnOutcome outcome = spawn_sidecar(in);
      event = std::visit(
          Overloaded{
              [&](spawn::Started& s) -> SidecarEvent {
                // `Spawned` is fed first and its answer is dropped, so that the handshake's
                // outcome is what the loop feeds next.
                kept = Kept{std::move(s.child), std::move(s.tail), std::move(s.stderr_reader)};
                (void)sidecar_transition(m, ev::Spawned{});
                return ev::Listening{s.port};
              },
              [&](spawn::PortInUse&) -> SidecarEvent { return ev::PortInUse{}; },
              [&](spawn::ChildExited& x) -> SidecarEvent {
                (void)sidecar_transition(m, ev::Spawned{});
                return ev::ChildExited{x.code, std::move(x.last_words)};
              },
              [&](spawn::HandshakeTimeout&) -> SidecarEvent {
                (void)sidecar_transition(m, ev::Spawned{});
                return ev::HandshakeTimedOut{};
              },
              [&](spawn::SpawnFailed& x) -> SidecarEvent { return ev::SpawnFailed{std::move(x.detail)}; },
          },
          outcome);
    } else if (std::holds_alternative<act::AwaitHandshake>(action)) {
      // Never reached: the handshake's outcome is fed together with `Spawned`.
      event = ev::HandshakeTimedOut{};
    } else if (auto* check = std::get_if<act::CheckHealth>(&action)) {
      // When the server is not healthy, `try_wait` tells a child that has ended apart from one
      // still running.
      if (wait_healthy(launch.host, launch.port, launch.health_timeout)) {
        event = ev::HealthOk{check->endpoint};
      } else if (auto ended = kept.child ? kept.child->try_wait() : std::nullopt) {
        // A server ended by a signal has no exit code: it shows as "child exited (signal)".
        event = ev::ChildExited{ended->code, child_last_words(launch.node, kept.tail, kept.reader)};
      } else {
        event = ev::HealthFailed{};
      }
    } else if (std::holds_alternative<act::Probe>(action)) {
      // Passing the script refuses a server that runs another one; with no script resolved, no
      // script is compared.
      event = adopt_probe(launch.host, launch.port, script) == ProbeVerdict::AdoptableSorvane
                  ? SidecarEvent(ev::Adoptable{m.endpoint})
                  : SidecarEvent(ev::ForeignOrDead{});
    } else if (std::holds_alternative<act::Clear>(action)) {
      auto cleared = reclaim_port(launch.host, launch.port);
      // The reclaim's detail text travels in `ClearFailed`.
      event = cleared.is_ok() ? SidecarEvent(ev::Cleared{}) : SidecarEvent(ev::ClearFailed{cleared.error()});
    }

    // Saved only to name the phase in the stall message.
    SidecarPhase before = m.phase;
    // An action that no branch above performs leaves `event` empty, which is taken as Ignore and
    // ends the run failed.
    action = event ? sidecar_transition(m, std::move(*event)) : SidecarAction(act::Ignore{});
    if (std::holds_alternative<act::Ignore>(action)) {
      // The machine accepts every event its own actions yield; should that ever not hold, the
      // run ends failed rather than looping on an action nobody performs.
      action = enter_failed(m, err::SpawnFailed{fmt::format("bring-up stalled in {}", debug_form(before))});
    }
    if (is_terminal(m.phase)) break;
  }

  // The stderr tail is kept in every case; the child is handed out only when the phase is not
  // Failed and is otherwise killed and waited for.
  BringUpResult result{nullptr, m.phase, kept.tail};
  if (std::holds_alternative<phase::Failed>(m.phase)) {
    if (kept.child) kill_and_wait(*kept.child);
  } else {
    result.child = std::move(kept.child);
  }
  return result;
}

std::optional<std::string> foreign_local_listener(const SidecarLinks& links) {
  const auto& state = *links.state;
  // The test hook, when set, replaces the socket table check entirely.
  if (links.foreign_listener) return links.foreign_listener(state.port);
  return foreign_listener_reason(listener_facts(state.host, state.port), platform::current_uid());
}

// `road` names the path that found the listener in the log, e.g. "redial".
void report_foreign_listener(const SidecarLinks& links, std::string_view why, std::string_view road,
                             bool empty_lan) {
  auto& state = *links.state;
  log("sidecar", fmt::format("{}: REFUSED to trust the listener on :{} — it is not this user's ({}); "
                             "the local server is reported as displaced and not dialled",
                             road, state.port, why));
  SidecarPhase failed = phase::Failed{err::PortOccupiedForeign{state.port}};
  state.set_phase(failed);
  emit_sidecar_state(links, failed, std::nullopt);
  if (empty_lan && links.empty_lan_slot) links.empty_lan_slot();
}

std::optional<std::string> refuse_foreign_redial(const SidecarLinks& links, std::string_view address) {
  const auto& state = *links.state;
  // Only the exact local endpoint text is checked; any other address is let through.
  if (address != fmt::format("http://{}:{}", state.host, state.port)) return std::nullopt;
  std::optional<std::string> why;
  if (links.foreign_listener) {
    why = links.foreign_listener(state.port);
  } else {
    ListenerFacts facts = listener_facts(state.host, state.port);
    // Unlike `foreign_local_listener`, no visible socket gives no reason here, so the redial is
    // simply attempted and fails.
    if (facts.sockets.empty()) return std::nullopt;
    why = foreign_listener_reason(facts, platform::current_uid());
  }
  // Passes false, so the `lan` slot is left as it is.
  if (why) report_foreign_listener(links, *why, "redial", false);
  return why;
}

void ensure_dialed(const LinksPtr& links, socket::Channel channel) {
  if (links->has_session && links->has_session(channel)) return;
  log("channel", fmt::format("{} has no session — dialing it", socket::channel_name(channel)));
  if (channel == socket::Channel::cloud) {
    spawn_cloud_dial(links);
    return;
  }
  // With a server up, only a redial is needed; otherwise a whole new bring-up runs.
  SidecarPhase p = links->state->phase();
  if (auto endpoint = up_endpoint(p)) {
    // The server that came up may have gone and its port been taken since.
    if (refuse_foreign_redial(*links, *endpoint)) return;
    emit_sidecar_state(*links, p, *endpoint);
    if (links->dial_lan) links->dial_lan(*endpoint);
    return;
  }
  bring_up_channels(links);
}

SidecarStatus sidecar_retry(const LinksPtr& links, std::string_view termination_text) {
  // Stops the running server before the new bring-up starts, and answers "resolving" without
  // waiting for the run.
  links->state->stop_sidecar(termination_text);
  log("sidecar", "retry requested (device page)");
  bring_up_channels(links);
  return sidecar_status_of(phase::Resolving{}, std::nullopt);
}

}  // namespace sorvane::sidecar
