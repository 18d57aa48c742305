/*
 * Judges a `pc:reconnect` acknowledgement, steps the register watchdog, turns its answers into log
 * lines and logs the end of the pump thread. `apply_reconnect_ack` acts only through the
 * `HandshakeOps`, credentials cell and `RosterOps` it is handed. It saves credentials with the
 * session's protector or, when none is set, the user's. `register_watchdog_step` only decides: it
 * updates the caller's `RegisterWatchdog` and returns an answer. Sending the register again and
 * logging are left to the caller, which passes that answer to `register_watchdog_log_line`.
 */
#include "socket/reconnect.hpp"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "socket/wire.hpp"

namespace sorvane::socket {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Prints the view with a precision bound, so the text needs no terminating null.
void to_stderr(std::string_view line) { std::fprintf(stderr, "[sorvane] %.*s\n", static_cast<int>(line.size()), line.data()); }

platform::DataProtector& protector_of(const ReconnectAckSession& s) {
  return s.protector != nullptr ? *s.protector : platform::user_data_protector();
}

// Truncates toward zero: 1999999 ns gives 1 ms.
std::int64_t whole_ms(std::chrono::nanoseconds d) { return duration_cast<milliseconds>(d).count(); }

}  // namespace

// Only an object with an `error` key counts as a refusal; any other acknowledgement, a non-object
// included, is taken as accepted.
ReconnectVerdict apply_reconnect_ack(const util::Json& ack, ReconnectAckSession& s) {
  if (ack.is_object()) {
    if (auto error = ack.find("error"); error != ack.end()) {
      // Leaves the credentials untouched and reports nothing; only the handshake flag is cleared.
      if (error->is_string() && *error == "AUTH_TOKEN_UNVERIFIABLE") {
        to_stderr("pc:reconnect: AUTH_TOKEN_UNVERIFIABLE — token kept, will ask again");
        forensic::forensic_tagged("socket", "pc:reconnect unverifiable — token kept, connection unconfirmed");
        s.handshake.clear_handshake_ack("pc:reconnect unverifiable — this connection is not confirmed yet");
        return ReconnectVerdict::Unverifiable;
      }
      // Also keeps the credentials, but unlike the unverifiable case it goes to the refusal hook
      // as an identity-handshake verdict.
      if (error->is_string() && *error == "AUTH_TOKEN_EXPIRED") {
        to_stderr("pc:reconnect REFUSED: AUTH_TOKEN_EXPIRED — account credential lapsed, pairing kept");
        s.handshake.clear_handshake_ack("pc:reconnect refused — account credential lapsed");
        s.handshake.report_refusal("pc:reconnect", "AUTH_TOKEN_EXPIRED",
                                   RefusalAuthority::IdentityHandshake);
        return ReconnectVerdict::TokenExpired;
      }
      // Any other `error` value, whatever its type, counts as a dead token: token, pc_id and
      // room_uuid are cleared and saved before the flag and the roster are cleared.
      to_stderr("pc:reconnect rejected — clearing token, re-registering");
      forensic::forensic_tagged("socket", "pc:reconnect rejected — clearing token, re-registering");
      change_and_save_credentials(s.credentials, credentials_file_of(s.credentials),
                                  protector_of(s), [](Credentials& c) {
                                    c.token.reset();
                                    c.pc_id.reset();
                                    c.room_uuid.reset();
                                  });
      s.handshake.clear_handshake_ack("pc:reconnect rejected — dead token");
      s.roster.clear_roster();
      return ReconnectVerdict::DeadToken;
    }
  }
  s.handshake.mark_handshake_ack("pc:reconnect");
  s.handshake.store_pcid(ack);
  reconcile_roster("pc:reconnect", ack, s.context, s.roster);
  IdentityAck ids = read_identity_ack(ack);
  // Each identifier is written only when the acknowledgement carries it, and nothing is saved when
  // it carries neither, so a partial answer does not erase a stored value.
  if (ids.pc_id || ids.room_uuid) {
    change_and_save_credentials(s.credentials, credentials_file_of(s.credentials),
                                protector_of(s), [&](Credentials& c) {
                                  if (ids.pc_id) c.pc_id = ids.pc_id;
                                  if (ids.room_uuid) c.room_uuid = ids.room_uuid;
                                });
  }
  return ReconnectVerdict::Accepted;
}

WatchdogAnswer register_watchdog_step(RegisterWatchdog& w, bool connected, bool acked, Instant now) {
  using Kind = WatchdogAnswer::Kind;
  bool was_connected = w.was_connected;
  w.was_connected = connected;

  // A disconnect or an ack ends the stretch and resets everything but `was_connected`; Recovered
  // comes only after an Announce, so a stretch answered within the cap returns None.
  if (!(connected && !acked)) {
    WatchdogAnswer answer;
    if (acked && w.announced) {
      answer = {Kind::Recovered, w.attempts,
                w.unacked_since ? now - *w.unacked_since : std::chrono::nanoseconds(0)};
    }
    w.attempts = 0;
    w.last_emit.reset();
    w.unacked_since.reset();
    w.announced = false;
    return answer;
  }
  // A fresh connection starts the stretch now with no attempts, so the first re-emit is at least 6
  // s away.
  if (!was_connected) {
    w.attempts = 0;
    w.announced = false;
    w.last_emit = now;
    w.unacked_since = now;
    return {};
  }
  // Reached when the flag is lost while the socket stays up: the stretch starts here as it does on
  // connect.
  if (!w.last_emit) {
    w.last_emit = now;
    w.unacked_since = now;
    return {};
  }
  // The back-off doubles from 6 s per attempt: 0 gives 6 s, 1 gives 12 s, 2 gives 24 s, 3 gives 48
  // s, and 4 or more gives 96 s, which the ceiling cuts to 60 s.
  auto backoff = seconds(6 << std::min<std::uint32_t>(w.attempts, 4));
  if (backoff > register_reemit_ceiling) backoff = register_reemit_ceiling;
  auto since = now - *w.last_emit;
  // Whole seconds are compared: 5.9 s truncates to 5 and still waits on a 6 s back-off, while 6.4
  // s goes ahead.
  if (duration_cast<seconds>(since) < backoff) return {};
  // Attempts 1 to 5 are re-emits; the next due time announces without counting, and after that
  // each due time re-emits past the cap. From a stretch starting at 0 s: re-emits at 6, 18, 42, 90
  // and 150 s, the announce at 210 s, then a re-emit every 60 s.
  if (w.attempts < register_reemit_cap || w.announced) {
    w.attempts += 1;
    w.last_emit = now;
    return {Kind::ReEmit, w.attempts, since};
  }
  // Moving `last_emit` makes the first re-emit after the announce wait the full ceiling.
  w.announced = true;
  w.last_emit = now;
  return {Kind::Announce, w.attempts, std::chrono::nanoseconds(0)};
}

// Once the announce has passed, re-emits change their attempt wording; elapsed times are printed
// in whole milliseconds.
std::optional<std::string> register_watchdog_log_line(const WatchdogAnswer& a, Channel channel) {
  using Kind = WatchdogAnswer::Kind;
  switch (a.kind) {
    case Kind::ReEmit: {
      std::string attempt =
          a.attempts <= register_reemit_cap
              ? fmt::format("attempt {}/{}", a.attempts, register_reemit_cap)
              : fmt::format("attempt {} (past the cap of {} — knocking at the ceiling)",
                            a.attempts, register_reemit_cap);
      return fmt::format(
          "register watchdog: connected but the handshake is UNACKED for {}ms — re-emitting "
          "pc:register (channel={} {})",
          whole_ms(a.elapsed), channel_name(channel), attempt);
    }
    case Kind::Announce:
      return fmt::format(
          "register watchdog: {} re-emits on channel={} all went UNANSWERED — this channel is "
          "connected-but-unregistered (the server does not have it in a room; presence answers "
          "offline). Announcing once; pc:register keeps going out every {}s until the handshake "
          "is acked or the socket drops.",
          a.attempts, channel_name(channel), register_reemit_ceiling.count());
    case Kind::Recovered:
      return fmt::format(
          "register watchdog RECOVERED — handshake acked on channel={} after {} unanswered "
          "re-emit(s) over {}ms connected-but-unregistered",
          channel_name(channel), a.attempts, whole_ms(a.elapsed));
    case Kind::None:
      break;
  }
  return std::nullopt;
}

void log_pump_exit(Channel channel, bool panicking) {
  forensic::forensic_tagged(
      "pump", fmt::format("pump thread EXITED (channel={}) — panicking={}. No further"
                          "                          CONNECTION frames will reach the UI from "
                          "this channel.",
                          channel_name(channel), panicking));
}

// Records how many exceptions are in flight when the guard is built, so the destructor can tell
// its own unwinding from running inside an unrelated handler.
PumpExitGuard::PumpExitGuard(Channel channel)
    : channel_(channel), exceptions_(std::uncaught_exceptions()) {}

// A count above the one taken at construction means the guard is being destroyed by stack
// unwinding, which is logged as panicking=true.
PumpExitGuard::~PumpExitGuard() { log_pump_exit(channel_, std::uncaught_exceptions() > exceptions_); }

}  // namespace sorvane::socket
