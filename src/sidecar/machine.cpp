/*
 * Decides one bring-up step at a time. sidecar_transition takes the current phase and an observed
 * event, moves the phase, and returns the action the driver must perform next; that action's
 * outcome comes back as the next event. Events that do not fit the current phase give Ignore and
 * leave the phase unchanged. The cleared_once flag allows one port clear per bring-up until a
 * Reset.
 */
#include "sidecar/machine.hpp"

namespace sorvane::sidecar {

// The error is moved into the phase first, so the returned Fail carries a copy of the stored
// reason.
SidecarAction enter_failed(BringUpMachine& m, SidecarError error) {
  m.phase = phase::Failed{error};
  return act::Fail{std::get<phase::Failed>(m.phase).reason};
}

SidecarAction sidecar_transition(BringUpMachine& m, SidecarEvent event) {
  auto& p = m.phase;
  // Terminal phases answer every event the same way (a failed one also takes `Reset`).
  if (auto up = up_endpoint(p)) return act::Done{*up};
  if (auto f = std::get_if<phase::Failed>(&p)) {
    if (std::holds_alternative<ev::Reset>(event)) {
      p = phase::Resolving{};
      // Reset also clears the clear allowance, so the new attempt may clear the port once again.
      m.cleared_once = false;
      return act::Resolve{};
    }
    return act::Fail{f->reason};
  }
  if (std::holds_alternative<phase::Resolving>(p)) {
    if (std::holds_alternative<ev::Resolved>(event)) {
      p = phase::Spawning{};
      return act::Spawn{};
    }
    if (std::holds_alternative<ev::ResolveFailed>(event)) return enter_failed(m, err::ResolveFailed{});
  } else if (std::holds_alternative<phase::Spawning>(p)) {
    if (std::holds_alternative<ev::Spawned>(event)) {
      p = phase::AwaitingHandshake{};
      return act::AwaitHandshake{};
    }
    if (std::holds_alternative<ev::PortInUse>(event)) {
      p = phase::Probing{};
      return act::Probe{};
    }
    if (auto e = std::get_if<ev::SpawnFailed>(&event)) return enter_failed(m, err::SpawnFailed{std::move(e->detail)});
  } else if (std::holds_alternative<phase::AwaitingHandshake>(p)) {
    if (std::holds_alternative<ev::PortInUse>(event)) {
      p = phase::Probing{};
      return act::Probe{};
    }
    if (auto e = std::get_if<ev::Listening>(&event)) {
      p = phase::AwaitingHealth{e->port};
      // The health check targets the run's configured endpoint; the port the child reported is
      // kept only in the phase.
      return act::CheckHealth{m.endpoint};
    }
    if (std::holds_alternative<ev::HandshakeTimedOut>(event)) return enter_failed(m, err::HandshakeTimeout{});
    if (auto e = std::get_if<ev::ChildExited>(&event)) {
      return enter_failed(m, err::ChildExited{e->code, std::move(e->stderr_text)});
    }
  } else if (std::holds_alternative<phase::AwaitingHealth>(p)) {
    if (auto e = std::get_if<ev::HealthOk>(&event)) {
      p = phase::Healthy{e->endpoint};
      return act::Done{std::move(e->endpoint)};
    }
    if (std::holds_alternative<ev::HealthFailed>(event)) return enter_failed(m, err::HealthFailed{});
    if (auto e = std::get_if<ev::ChildExited>(&event)) {
      return enter_failed(m, err::ChildExited{e->code, std::move(e->stderr_text)});
    }
  } else if (std::holds_alternative<phase::Probing>(p)) {
    if (auto e = std::get_if<ev::Adoptable>(&event)) {
      p = phase::AdoptedExternal{e->endpoint};
      return act::Done{std::move(e->endpoint)};
    }
    if (std::holds_alternative<ev::ForeignOrDead>(event)) {
      // After one clear, a port still held by something unadoptable fails the bring-up with the
      // configured port instead of clearing again. The sequence is Probing, Clearing, Spawning,
      // Probing, then Failed.
      if (m.cleared_once) return enter_failed(m, err::PortOccupiedForeign{m.port});
      p = phase::Clearing{};
      return act::Clear{};
    }
  } else if (std::holds_alternative<phase::Clearing>(p)) {
    if (std::holds_alternative<ev::Cleared>(event)) {
      m.cleared_once = true;
      p = phase::Spawning{};
      return act::Spawn{};
    }
    if (auto e = std::get_if<ev::ClearFailed>(&event)) {
      // The flag is set even on failure, so it records that a clear was attempted.
      m.cleared_once = true;
      return enter_failed(m, err::ClearFailed{std::move(e->detail)});
    }
  }
  return act::Ignore{};
}

}  // namespace sorvane::sidecar
