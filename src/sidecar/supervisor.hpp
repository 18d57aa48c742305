// The supervisor of a local server that came up: one thread asks "/api/health" after every
// pause, declares the server gone after three unanswered asks in a row, waits a back-off that
// doubles with every automatic restart, and restarts the server by running a bring-up on its
// own thread. It gives up after six restarts that did not stay up and forgets them once the
// server has stayed up for the settle window. It ends whenever the phase is no longer up. A
// restart is made only when the phase is still the one the server was declared gone in (a
// retry that came back up during the back-off is watched, not restarted), and a server that
// answers again after misses must still be held by this user's listener (else the port is
// reported as taken by a foreign process).
// One supervisor at a time (`supervisor_running`); it shares `bring_up_in_flight` with the
// bring-up, holds no lock while it sleeps or asks.
#pragma once

#include "sidecar/bring_up.hpp"

namespace sorvane::sidecar {

inline constexpr unsigned kSupervisorMisses = 3;
inline constexpr std::uint32_t kSupervisorRestarts = 6;

// Starts the supervisor unless one runs; returns at once.
void spawn_supervisor(const LinksPtr& links);
// The thread body (tests may run it on their own thread).
void supervisor_loop(const LinksPtr& links);

}  // namespace sorvane::sidecar
