// The session's pump thread: its 500 ms clock. Each tick applies the foreground changes the
// tracker queued to the session's SPEAKING lock state, reports the channel's liveness to the
// admission state, re-sends an unanswered `pc:register` with back-off (the register watchdog) and
// sends the heartbeat, declaring the transport dead (through the death hook) when it is refused
// twice in a row. The connection frames and tray state for the pages, the SPEAKING lock
// watchdog and the publication of the window in front are not built yet; they join this loop.
//
// One thread per session, started by `build_client` and ended by the session's close through
// `pump_stop`. It takes the session's locks one at a time and never across an emit or a sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "focus/window_info.hpp"
#include "net/socketio_client.hpp"
#include "socket/session.hpp"
#include "util/channel.hpp"

namespace sorvane::socket {

inline constexpr std::chrono::milliseconds kPumpPeriod{500};
inline constexpr std::chrono::seconds kHeartbeatEvery{5};

struct PumpInputs {
  // None when the session does not watch the foreground.
  std::optional<util::Receiver<focus::WindowInfo>> foreground;
  std::shared_ptr<net::SocketIoClient> client;
  SessionCells cells;
  std::shared_ptr<AdmissionState> admission;
  EmitHook emit_hook;
  DeathHook death_hook;
  Channel channel = Channel::lan;
};

void pump_loop(PumpInputs inputs);

}  // namespace sorvane::socket
