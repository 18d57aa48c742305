// The session's pump: its 500 ms clock. Each tick applies the foreground changes the tracker
// queued to the session's SPEAKING lock state, runs the SPEAKING lock watchdog, reports the
// channel's liveness to the admission state, tells the pages the connection state
// ("sorvane://connection", on change) and — on the primary channel only — the tray state
// ("sorvane://tray-state", when its tooltip changes), re-sends an unanswered `pc:register` with
// back-off (the register watchdog), sends the heartbeat (declaring the transport dead through the
// death hook when it is refused twice in a row), and publishes the window in front to the pages
// ("sorvane://focus-changed") and, while phones are present, to the server ("focus:state").
//
// `pump_tick` is one tick on a given instant, so tests drive it on virtual time with scripted
// emit answers; `pump_loop` is the thread body that repeats it. One thread per session, started
// by `build_client` and ended by the session's close through `pump_stop`. It takes the session's
// locks one at a time and never across an emit or a sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "focus/window_info.hpp"
#include "socket/reconnect.hpp"
#include "socket/session.hpp"
#include "util/channel.hpp"
#include "util/json.hpp"

namespace sorvane::socket {

inline constexpr std::chrono::milliseconds kPumpPeriod{500};
inline constexpr std::chrono::seconds kHeartbeatEvery{5};

struct PumpInputs {
  // None when the session does not watch the foreground.
  std::optional<util::Receiver<focus::WindowInfo>> foreground;
  // Sends an event to the server without an acknowledgement; false when the client refused it.
  std::function<bool(std::string_view event, const util::Json& arg)> emit;
  // Sends `pc:register` again (through the closing gate).
  std::function<void()> resend_register;
  // The window in front, described; none when there is none or it is one of this program's own.
  // Empty: asks the process's desktop.
  std::function<std::optional<focus::WindowInfo>()> window_in_front;
  SessionCells cells;
  std::shared_ptr<AdmissionState> admission;
  EmitHook emit_hook;
  DeathHook death_hook;
  // Told once when the connection has been down for `unreachable_after` (none: not watched).
  DeathHook unreachable_hook;
  std::chrono::milliseconds unreachable_after{0};
  Channel channel = Channel::lan;
  // The SPEAKING lock's cap in seconds, read once when the session is built.
  std::uint64_t lock_cap_secs = 32;
};

// What a connection frame is made of (the frame's "reason" and "channel" aside).
struct FrameInputs {
  bool connected = false;
  bool registered = false;
  bool has_token = false;
  std::optional<std::string> room_uuid;
  std::uint64_t mobiles = 0;
  bool primary = false;
  std::uint64_t presence_epoch = 0;
  std::uint64_t join_epoch = 0;
};

// The pump's own memory, created at the thread's start.
struct PumpState {
  std::optional<Instant> held_since;
  std::optional<FrameInputs> last_frame;
  RegisterWatchdog watchdog;
  // None until the first heartbeat, so the first registered tick sends one at once.
  std::optional<Instant> last_heartbeat_at;
  std::uint8_t heartbeat_failures = 0;
  bool transport_dead = false;
  // Since when the connection has been down, and whether that was already told.
  std::optional<Instant> down_since;
  bool unreachable_told = false;
  struct Focus {
    std::string app;
    std::string title;
  };
  std::optional<Focus> last_focus;
  bool focus_resend_due = true;
  // The page-repeat request last honoured (see `repeat_focus_to_pages`).
  std::uint64_t focus_repeat_seen = 0;
};

// A page that has just started listening missed the window in front published before it loaded
// (the first tick runs while the pages are still loading, and the window may never change after):
// every pump tells the pages the window again on its next tick, without telling the server.
void repeat_focus_to_pages();

// The "sorvane://connection" payload: the ten fields, with the reason text given.
util::Json connection_frame(const FrameInputs& inputs, std::string_view reason, Channel channel);

// One tick at `now` (a monotonic instant).
void pump_tick(PumpInputs& inputs, PumpState& state, Instant now);
// The thread body: ticks, then sleeps 500 ms, until `pump_stop` is raised.
void pump_loop(PumpInputs inputs);

}  // namespace sorvane::socket
