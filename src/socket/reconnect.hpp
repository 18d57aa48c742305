// The pure state of the handshake's recovery: judging a `pc:reconnect` acknowledgement (the two
// refusals that keep the token, the dead token that is cleared, the accepted reconnect), the
// register watchdog's step that re-sends an unanswered `pc:register` with back-off, and their log
// lines. The socket client wires them: it owns the handshake flags and the roster behind
// `HandshakeOps` and `RosterOps`, and its pump owns one `RegisterWatchdog`.
// `apply_reconnect_ack` runs on the client's acknowledgement thread and takes the credentials
// lock and the admission lock one after the other, never together; the watchdog step needs no
// lock (its pump thread owns it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data_protection.hpp"
#include "socket/admission.hpp"
#include "socket/channel.hpp"
#include "socket/clock.hpp"
#include "socket/connect_config.hpp"
#include "socket/credentials.hpp"
#include "util/json.hpp"

namespace sorvane::socket {

enum class ReconnectVerdict { DeadToken, TokenExpired, Unverifiable, Accepted };

// The session's handshake state as the socket client keeps it.
class HandshakeOps {
 public:
  virtual ~HandshakeOps() = default;
  // Clear / set the handshake-acknowledged flag, logging the reason or source on a change.
  virtual void clear_handshake_ack(std::string_view reason) = 0;
  virtual void mark_handshake_ack(std::string_view source) = 0;
  // Logs the refusal and hands it to the session's refusal hook, when it has one.
  virtual void report_refusal(std::string_view request, std::string_view code,
                              RefusalAuthority authority) = 0;
  // Keeps the acknowledgement's `pcid` when it reads as one.
  virtual void store_pcid(const util::Json& ack) = 0;
};

struct ReconnectAckSession {
  HandshakeOps& handshake;
  CredentialsCell& credentials;
  RosterOps& roster;
  HandlerContext context;
  // The protector the credentials are saved with; null: the user's.
  platform::DataProtector* protector = nullptr;
};

// Judges the acknowledgement object of `pc:reconnect`. A reconnect stores only the pcid and the
// new pc_id / room_uuid, never a pairing code nor the acknowledgement's token.
ReconnectVerdict apply_reconnect_ack(const util::Json& ack, ReconnectAckSession& session);

struct RegisterWatchdog {
  std::optional<Instant> last_emit;
  std::optional<Instant> unacked_since;
  std::uint32_t attempts = 0;
  bool announced = false;
  bool was_connected = false;
};

struct WatchdogAnswer {
  enum class Kind { None, ReEmit, Announce, Recovered };
  Kind kind = Kind::None;
  std::uint32_t attempts = 0;
  // ReEmit: since the previous emission; Recovered: since the stretch began.
  std::chrono::nanoseconds elapsed{0};
  friend bool operator==(const WatchdogAnswer&, const WatchdogAnswer&) = default;
};

inline constexpr std::uint32_t register_reemit_cap = 5;
inline constexpr std::chrono::seconds register_reemit_ceiling{60};

// One pump tick: `connected` is the socket, `acked` the handshake flag.
WatchdogAnswer register_watchdog_step(RegisterWatchdog& watchdog, bool connected, bool acked,
                                      Instant now);
// The pump's log line (tag "pump") for an answer; none for None.
std::optional<std::string> register_watchdog_log_line(const WatchdogAnswer& answer,
                                                      Channel channel);

// Logs, when the pump thread ends normally or by an exception, that no further connection frames
// will come from this channel.
void log_pump_exit(Channel channel, bool panicking);
class PumpExitGuard {
 public:
  explicit PumpExitGuard(Channel channel);
  ~PumpExitGuard();
  PumpExitGuard(const PumpExitGuard&) = delete;
  PumpExitGuard& operator=(const PumpExitGuard&) = delete;

 private:
  Channel channel_;
  int exceptions_;
};

}  // namespace sorvane::socket
