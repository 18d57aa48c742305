// The registration handshake of one session: identification on every open, the two
// acknowledgements, the closing gate, the pairing code and pcid, refusals.
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "socket/machine_identity.hpp"
#include "socket/session.hpp"
#include "util/text.hpp"
#include "socket/wire.hpp"
#include "util/thread.hpp"

namespace sorvane::socket {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Runs one session's registration handshake. On every socket open, on_socket_open chooses
// pc:reconnect when a token is stored and pc:register otherwise; both emits pass the closing gate
// (check_closing) first. The ack callbacks parse the reply with ack_object, then
// apply_register_ack or apply_reconnect_ack update the credentials, pairing code, pcid and roster,
// and re-send the PC name once the server accepts. The handshake_acked flag is cleared on every
// open, close and refusal and set only by a successful ack, so it describes the current connection
// only. All cells are taken under their locks, and poisoned locks are handled case by case.
void to_stderr(const std::string& line) {
  std::fprintf(stderr, "[sorvane] %s\n", line.c_str());
  std::fflush(stderr);
}

void log(const std::string& line) {
  forensic::forensic_tagged("socket", line);
}

void on_register_ack(const net::SocketIoPayload& payload,
                     const std::shared_ptr<SessionState>& state,
                     const std::shared_ptr<Roster>& roster);
void on_reconnect_ack(const net::SocketIoPayload& payload,
                      const std::shared_ptr<SessionState>& state,
                      const std::shared_ptr<Roster>& roster);

// The handshake emits go through the gate first; false means "do not emit".
bool pass_gate(SessionState& state, std::string_view event) {
  switch (check_closing(state, state.clock->now())) {
    case ClosingVerdict::Suppress:
      log(fmt::format("{} SUPPRESSED — this session is closing (F-3 Fix#1)", event));
      return false;
    case ClosingVerdict::Release:
      // Release still emits, but first records how long the session has been closing and how many
      // handshakes were held back.
      log_latch_release(state, event);
      return true;
    case ClosingVerdict::Proceed:
      return true;
  }
  // Reached only for a value outside the three verdicts; such a value lets the emit through.
  return true;
}

void delayed_register(std::weak_ptr<net::SocketIoClient> weak_client,
                      std::shared_ptr<SessionState> state, std::shared_ptr<Roster> roster) {
  // Runs on its own thread, so the sleep never blocks the client's dispatch thread. The client is
  // held weakly so this thread does not keep it alive; if it is gone when the delay ends, nothing
  // is sent.
  state->clock->sleep_for(kDeadTokenRegisterDelay);
  if (auto client = weak_client.lock()) send_register(*client, state, roster);
}

void on_register_ack(const net::SocketIoPayload& payload,
                     const std::shared_ptr<SessionState>& state,
                     const std::shared_ptr<Roster>& roster) {
  // Replies that are binary, empty or an empty array give no ack object, and the reply is ignored.
  auto ack = ack_object(payload);
  if (!ack) return;
  if (apply_register_ack(*ack, *state, *roster) != RegisterAckOutcome::Registered) return;
  // Only a full registration re-sends the PC name; Refused and Unusable outcomes stop here.
  if (auto client = state->client.lock()) reassert_pc_name(*client, *state);
}

void on_reconnect_ack(const net::SocketIoPayload& payload,
                      const std::shared_ptr<SessionState>& state,
                      const std::shared_ptr<Roster>& roster) {
  auto ack = ack_object(payload);
  if (!ack) return;
  // The verdict logic needs the session, its credentials, the roster, the primary-channel context
  // and the data protector together, so they are bundled into one view.
  ReconnectAckSession s{*state, *state->credentials, *roster,
                        HandlerContext{state->admission, state->channel}, &state->protector};
  switch (apply_reconnect_ack(*ack, s)) {
    case ReconnectVerdict::DeadToken: {
      log("pc:reconnect dead token — scheduling pc:register after ack callback returns");
      std::weak_ptr<net::SocketIoClient> client = state->client;
      try {
        // The registration is sent from a new thread so that it is not emitted from inside this
        // ack callback. The thread keeps state and roster alive until it ends.
        std::thread([client, state, roster] { delayed_register(client, state, roster); }).detach();
      } catch (const std::system_error& e) {
        // Without the thread the register watchdog re-sends the registration later.
        log(
            fmt::format("delayed pc:register thread FAILED to start ({}) — the register watchdog "
                        "will re-send it",
                        e.what()));
      }
      break;
    }
    case ReconnectVerdict::Accepted:
      if (auto client = state->client.lock()) reassert_pc_name(*client, *state);
      break;
    // An expired or unverifiable token leaves the session as it is; apply_reconnect_ack has
    // already done whatever those verdicts need.
    case ReconnectVerdict::TokenExpired:
    case ReconnectVerdict::Unverifiable:
      break;
  }
}

}  // namespace

// One generation table shared by every session in the process. Function-local static
// initialisation runs once, even when several threads reach it at the same time.
const std::shared_ptr<ChannelGenerations>& channel_generations() {
  static const auto generations = std::make_shared<ChannelGenerations>();
  return generations;
}

// When no protector is given, the session falls back to platform::user_data_protector().
SessionState::SessionState(RefusalHook refusal_hook_in,
                           std::shared_ptr<AdmissionState> admission_in,
                           std::shared_ptr<CredentialsCell> credentials_in,
                           std::shared_ptr<Cell<PairingCode>> pairing_in,
                           std::shared_ptr<ChannelGenerations> generations_in, Channel channel_in,
                           std::shared_ptr<const Clock> clock_in,
                           platform::DataProtector* protector_in)
    : refusal_hook(std::move(refusal_hook_in)),
      admission(std::move(admission_in)),
      credentials(std::move(credentials_in)),
      pairing(std::move(pairing_in)),
      generations(std::move(generations_in)),
      channel(channel_in),
      clock(std::move(clock_in)),
      protector(protector_in != nullptr ? *protector_in : platform::user_data_protector()) {}

void SessionState::clear_handshake_ack(std::string_view reason) {
  // exchange returns the previous value, so the message is logged only on a true-to-false change;
  // repeated clears stay silent.
  if (handshake_acked.exchange(false)) {
    log(fmt::format("handshake ack CLEARED ({}) — this connection is no longer confirmed", reason));
  }
}

void SessionState::mark_handshake_ack(std::string_view source) {
  // Logs and prints only on the first ack for this connection; later acks that land while the flag
  // is already set stay silent.
  if (!handshake_acked.exchange(true)) {
    log(fmt::format("handshake ack LANDED via {} — server confirms THIS connection", source));
    to_stderr(
        fmt::format("handshake ack landed via {} — the server confirms this connection", source));
  }
}

void SessionState::report_refusal(std::string_view request, std::string_view code,
                                  RefusalAuthority authority) {
  to_stderr(fmt::format("{} REFUSED: {}", request, code));
  log(fmt::format("{} refused: {} (authority={})", request, code,
                  refusal_authority_name(authority)));
  // The hook is optional; without one, a refusal is only printed and logged.
  if (refusal_hook) refusal_hook(std::string(code), authority);
}

void SessionState::store_pcid(const util::Json& ack) {
  auto value = read_pcid(ack);
  if (!value) return;
  auto cell = pcid.lock();
  // A poisoned pcid cell is left as it is rather than overwritten.
  if (cell.was_poisoned()) return;
  *cell = std::move(value);
}

std::optional<util::Json> ack_object(const net::SocketIoPayload& payload) {
  if (payload.binary || payload.args.empty()) return std::nullopt;
  const util::Json& first = payload.args.front();
  // A bare object or value is the ack itself. An array wraps it, for example args [[{"token":…}]]
  // gives {"token":…}.
  if (!first.is_array()) return first;
  if (first.empty()) return std::nullopt;
  return first.front();
}

ClosingVerdict check_closing(SessionState& state, Instant now) {
  // A session that was never latched as closing always proceeds.
  if (!state.closing_latched.load()) return ClosingVerdict::Proceed;
  std::optional<Instant> since = *state.closing_since.lock();
  // The duration counts as zero when no start time was recorded or the clock has not moved past
  // it.
  auto closing_for = since && now > *since ? now - *since : std::chrono::nanoseconds(0);
  bool long_closing = since && closing_for >= kClosingRelease;
  auto suppress = [&] {
    state.suppressed_handshakes.fetch_add(1);
    return ClosingVerdict::Suppress;
  };
  // A newer generation on this channel means a successor session exists, so this one stays
  // suppressed however long it has been closing.
  if ((*state.generations)[channel_index(state.channel)].load() > state.generation.load()) {
    return suppress();
  }
  // A closing cloud session with no redial pending is always suppressed.
  if (state.channel == Channel::cloud && !state.redial_pending.load()) return suppress();
  // Suppress increments the count but Release does not. With no successor, the first two
  // handshakes are suppressed (count 0→1, 1→2) and the third is released (2 ≥ 2). Once
  // kClosingRelease has passed, a handshake is released even earlier.
  if (state.suppressed_handshakes.load() >= 2 || long_closing) return ClosingVerdict::Release;
  return suppress();
}

void log_latch_release(SessionState& state, std::string_view event) {
  std::optional<Instant> since = *state.closing_since.lock();
  Instant now = state.clock->now();
  // Reports 0 ms when no start time is recorded or the clock has not passed it.
  std::int64_t ms = since && now > *since ? duration_cast<milliseconds>(now - *since).count() : 0;
  log(fmt::format(
      "{} RELEASED past the closing latch — closing for {}ms with NO successor session "
      "constructed on {} ({} handshake(s) suppressed so far). Suppressing forever would erase "
      "this PC from the server (W8-2 local watchdog); a successor, once constructed, "
      "re-suppresses this session on its next open.",
      event, ms, channel_name(state.channel), state.suppressed_handshakes.load()));
}

void on_socket_open(net::SocketIoClient& client, std::atomic<bool>& connected,
                    const std::shared_ptr<SessionState>& state,
                    const std::shared_ptr<Roster>& roster) {
  connected.store(true);
  // Any earlier confirmation belonged to the previous socket.
  state->clear_handshake_ack("new socket — the handshake starts over");
  bool has_token = false;
  {
    auto record = state->credentials->lock();
    has_token = !record.was_poisoned() && record->credentials.token.has_value();
  }
  log(fmt::format("open (has_token={})", has_token));
  to_stderr(fmt::format("socket open (has_token={})", has_token));
  // With no token there is nothing to reconnect with, so the session registers. send_register
  // applies the gate itself.
  if (!has_token) {
    send_register(client, state, roster);
    return;
  }
  // When the gate suppresses, this open sends nothing at all, not even a registration.
  if (!pass_gate(*state, "pc:reconnect")) return;
  std::optional<std::string> token;
  std::string instance_id;
  {
    // The token is read again under a second lock, because it may have been cleared since
    // has_token was computed.
    auto record = state->credentials->lock();
    if (!record.was_poisoned()) {
      token = record->credentials.token;
      instance_id = record->credentials.client_instance_id;
    }
  }
  // Also reached when the record became poisoned between the two reads.
  if (!token) {
    send_register(client, state, roster);
    return;
  }
  util::Json body = reconnect_payload(*token, instance_id, machine_uid());
  (void)client.emit_with_ack(
      "pc:reconnect", body, kHandshakeAckWindow,
      [state, roster](const net::SocketIoPayload& p) { on_reconnect_ack(p, state, roster); });
}

void on_socket_close(std::atomic<bool>& connected, SessionState& state) {
  connected.store(false);
  state.clear_handshake_ack("socket closed");
  log("close");
  to_stderr("socket close");
}

void send_register(net::SocketIoClient& client, const std::shared_ptr<SessionState>& state,
                   const std::shared_ptr<Roster>& roster) {
  // A suppressed registration sends nothing; the ack callback is never installed.
  if (!pass_gate(*state, "pc:register")) return;
  std::string device_name;
  std::string instance_id;
  {
    // A poisoned record is still read: registering with the names it holds is better than
    // leaving the PC unknown to the server.
    auto record = state->credentials->lock();
    device_name = record->credentials.device_name;
    instance_id = record->credentials.client_instance_id;
  }
  util::Json body = register_payload(device_name, instance_id, machine_uid());
  bool sent = client.emit_with_ack(
      "pc:register", body, kHandshakeAckWindow,
      [state, roster](const net::SocketIoPayload& p) { on_register_ack(p, state, roster); });
  // A frame the transport refuses is only logged here; nothing is retried from this function.
  if (!sent) log("pc:register was NOT sent (transport refused the frame)");
}

RegisterAckOutcome apply_register_ack(const util::Json& ack, SessionState& state, Roster& roster) {
  if (ack.is_object()) {
    // An error string means a refusal; no token, pairing code or pcid is read from that ack.
    if (auto error = ack.find("error"); error != ack.end() && error->is_string()) {
      state.clear_handshake_ack("pc:register refused");
      state.report_refusal("pc:register", error->get_ref<const std::string&>(),
                           RefusalAuthority::IdentityHandshake);
      return RegisterAckOutcome::Refused;
    }
    if (auto code = ack.find("short_code"); code != ack.end() && code->is_string()) {
      std::optional<Instant> expiry;
      // The expiry is optional. Without a valid integer expires_in_ms, the code is stored with no
      // expiry.
      if (auto in = ack.find("expires_in_ms"); in != ack.end() && in->is_number_integer()) {
        // Unsigned values are never negative. A signed value below zero, for example -5, leaves
        // the expiry unset.
        bool negative = in->is_number_unsigned() ? false : in->get<std::int64_t>() < 0;
        if (!negative) {
          std::uint64_t ms = in->get<std::uint64_t>();
          Instant now = state.clock->now();
          // This bounds the addition below. For example, 60000 ms gives now + 60 s, while a value
          // larger than the clock can still represent leaves the expiry unset instead of
          // overflowing.
          auto room = std::chrono::duration_cast<milliseconds>(Instant::max() - now).count();
          if (ms <= static_cast<std::uint64_t>(room)) {
            expiry = now + milliseconds(static_cast<std::int64_t>(ms));
          }
        }
      }
      auto pairing = state.pairing->lock();
      // A poisoned pairing cell keeps its old value.
      if (!pairing.was_poisoned()) *pairing = PairingCode{code->get<std::string>(), expiry};
    }
  }
  // The pcid is stored before the token check, so a reply without a token can still update it.
  state.store_pcid(ack);
  IdentityAck ids = read_identity_ack(ack);
  // A reply with neither an error nor a token changes no credentials and does not mark the
  // handshake acked.
  if (!ids.token) {
    log("pc:register ack carried NEITHER an error NOR a token — not treated as a registration");
    return RegisterAckOutcome::Unusable;
  }
  // The record takes the token now and the file later: sealing it may wait seconds on a locked
  // keyring, and meanwhile the handshake must read as answered, or the register watchdog would
  // send the registration again.
  change_credentials_save_later(state.credentials, state.protector, [&](Credentials& c) {
    c.token = ids.token;
    c.pc_id = ids.pc_id;
    c.room_uuid = ids.room_uuid;
  });
  log("pc:register ack — token acquired");
  to_stderr("pc:register ack — token acquired");
  // The ack is marked only after the token is in the record, so anything that sees the flag also
  // finds the token.
  state.mark_handshake_ack("pc:register");
  reconcile_roster("pc:register", ack, HandlerContext{state.admission, state.channel}, roster);
  return RegisterAckOutcome::Registered;
}

void reassert_pc_name(net::SocketIoClient& client, SessionState& state) {
  std::string name;
  {
    auto record = state.credentials->lock();
    // Unlike send_register, this returns on a poisoned record, so no rename is sent from it.
    if (record.was_poisoned()) return;
    name = record->credentials.device_name;
  }
  // A name that is empty or only whitespace is never sent.
  if (util::trim_unicode(name).empty()) return;
  bool sent = client.emit("settings:update", pc_name_setting_payload(name));
  forensic::forensic_tagged("rename", fmt::format("re-asserted pc name on connect: {} ({})", name,
                                                  sent ? "sent" : "socket refused the frame"));
}

std::optional<std::int64_t> pairing_code_expires_in(SessionState& state) {
  auto pairing = state.pairing->lock();
  // nullopt means there is no code, no known expiry, or a poisoned cell.
  if (pairing.was_poisoned() || !pairing->short_code || !pairing->expiry) return std::nullopt;
  Instant now = state.clock->now();
  // An expiry already passed reports 0 rather than a negative number.
  if (now >= *pairing->expiry) return 0;
  return duration_cast<milliseconds>(*pairing->expiry - now).count();
}

}  // namespace sorvane::socket
