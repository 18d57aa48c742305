// One channel's live socket session: `build_client` turns a filled `ConnectConfig` into a
// connected socket.io client with every inbound handler registered, the session's shared cells,
// its handshake state (`SessionState`: identification with `pc:register` / `pc:reconnect`, the
// acknowledgements, the closing gate, refusals) and its pump thread. `LiveSession` is what a
// `Sessions` slot holds; dropping it closes it.
//
// Threads: `build_client` runs on the connector thread (it dials and may take up to the connect
// budget). Handlers and acknowledgement callbacks run on the client's dispatch thread; the pump
// on its own thread; `close` on whichever thread drops the session, and waits for the pump.
// Each cell is atomic or behind its own lock, held only to copy or replace its value.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "net/socketio_client.hpp"
#include "platform/data_protection.hpp"
#include "socket/admission.hpp"
#include "socket/cell.hpp"
#include "socket/channel.hpp"
#include "socket/clock.hpp"
#include "socket/connect_config.hpp"
#include "socket/credentials.hpp"
#include "socket/focus_lock.hpp"
#include "socket/reconnect.hpp"
#include "socket/roster.hpp"
#include "socket/sessions.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace sorvane::socket {

// Acknowledgement window of the handshake emits.
inline constexpr std::chrono::seconds kHandshakeAckWindow{5};
// Delay of the `pc:register` that follows a dead token.
inline constexpr std::chrono::milliseconds kDeadTokenRegisterDelay{20};
// A latched session without successor emits again after this long (or two suppressions).
inline constexpr std::chrono::seconds kClosingRelease{10};

// Per channel, how many sessions were ever built; only ever incremented.
using ChannelGenerations = std::array<std::atomic<std::uint64_t>, 2>;
// The process-wide counters.
const std::shared_ptr<ChannelGenerations>& channel_generations();

struct PairingCode {
  std::optional<std::string> short_code;
  std::optional<Instant> expiry;
};

// The two signals that end the SPEAKING lock of a silent utterance.
struct SpeechEndFlags {
  bool audio_stopped = false;
  bool empty_final = false;
};

enum class ClosingVerdict { Proceed, Suppress, Release };

// What the handshake needs besides the configuration: the clock and the protector of the
// credentials file (the user's when null).
struct SessionEnv {
  std::shared_ptr<const Clock> clock = system_clock();
  platform::DataProtector* protector = nullptr;
  // Trusted beside the system's authorities (tests with a certificate of their own).
  std::optional<std::filesystem::path> extra_ca_file;
  // Subscribe the pump to the foreground tracker and seed the SPEAKING lock from the window in
  // front (off in tests without a desktop).
  bool watch_foreground = true;
};

// The handshake state one session shares with its handlers, acknowledgement callbacks and pump.
class SessionState final : public HandshakeOps {
 public:
  SessionState(RefusalHook refusal_hook, std::shared_ptr<AdmissionState> admission,
               std::shared_ptr<CredentialsCell> credentials,
               std::shared_ptr<Cell<PairingCode>> pairing,
               std::shared_ptr<ChannelGenerations> generations, Channel channel,
               std::shared_ptr<const Clock> clock, platform::DataProtector* protector);

  void clear_handshake_ack(std::string_view reason) override;
  void mark_handshake_ack(std::string_view source) override;
  void report_refusal(std::string_view request, std::string_view code,
                      RefusalAuthority authority) override;
  void store_pcid(const util::Json& ack) override;

  const RefusalHook refusal_hook;
  const std::shared_ptr<AdmissionState> admission;
  std::atomic<std::uint64_t> generation{0};
  Cell<std::optional<Instant>> closing_since;
  const std::shared_ptr<CredentialsCell> credentials;
  const std::shared_ptr<Cell<PairingCode>> pairing;
  Cell<std::optional<std::string>> pcid;
  const std::shared_ptr<ChannelGenerations> generations;
  std::atomic<std::uint32_t> suppressed_handshakes{0};
  std::atomic<bool> handshake_acked{false};
  std::atomic<bool> closing_latched{false};
  std::atomic<bool> redial_pending{false};
  const Channel channel;
  const std::shared_ptr<const Clock> clock;
  platform::DataProtector& protector;
  // The session's client, for emits from threads the client did not call (set once built).
  std::weak_ptr<net::SocketIoClient> client;
};

// The object inside an acknowledgement: the first argument, or that argument's first element
// when it is an array; none for a binary acknowledgement, no argument or an empty array.
std::optional<util::Json> ack_object(const net::SocketIoPayload& payload);

// The closing gate in front of the handshake emits.
ClosingVerdict check_closing(SessionState& state, Instant now);
void log_latch_release(SessionState& state, std::string_view event);

void on_socket_open(net::SocketIoClient& client, std::atomic<bool>& connected,
                    const std::shared_ptr<SessionState>& state,
                    const std::shared_ptr<Roster>& roster);
void on_socket_close(std::atomic<bool>& connected, SessionState& state);
// Emits `pc:register` with an acknowledgement (through the closing gate).
void send_register(net::SocketIoClient& client, const std::shared_ptr<SessionState>& state,
                   const std::shared_ptr<Roster>& roster);

enum class RegisterAckOutcome { Refused, Registered, Unusable };
RegisterAckOutcome apply_register_ack(const util::Json& ack, SessionState& state, Roster& roster);
void reassert_pc_name(net::SocketIoClient& client, SessionState& state);

// Milliseconds until the pairing code expires (0 once passed); none without code and expiry.
std::optional<std::int64_t> pairing_code_expires_in(SessionState& state);

// The cells of one session that its handlers, pump and request threads share.
struct SessionCells {
  std::shared_ptr<CredentialsCell> credentials;
  std::shared_ptr<Cell<PairingCode>> pairing;
  std::shared_ptr<Roster> roster;
  std::shared_ptr<const SmokeAllowlist> smoke_allowlist;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<FocusLockCell> focus_lock;
  std::shared_ptr<InstantCell> armed_deadline;
  std::shared_ptr<InstantCell> audio_stamp;
  std::shared_ptr<Cell<SpeechEndFlags>> speech_end_flags;
  std::shared_ptr<SessionState> state;
  std::shared_ptr<std::atomic<bool>> pump_stop;
  std::shared_ptr<DedupTable> dedup_table;
};

class LiveSession final : public SocketSession {
 public:
  LiveSession(SessionCells cells, std::shared_ptr<net::SocketIoClient> client, std::thread pump);
  // Closes the session when it was not closed yet.
  ~LiveSession() override;

  Channel channel() const override { return cells_.state->channel; }
  RequestContext request_context() const override;
  Credentials channel_status_snapshot() const override;
  std::size_t mobiles() const override;
  bool handshake_acked() const override;
  std::optional<std::string> pairing_snapshot() const override;
  std::optional<std::int64_t> current_pairing_code() const override;
  std::optional<std::string> current_pcid() const override;
  std::optional<SessionHandle> session_handle() const override;
  bool socket_connected() const override { return cells_.connected && cells_.connected->load(); }
  // Latches the session closing (once), stops the pump, disconnects the client and waits for
  // the pump thread. Idempotent.
  void close() override;

  const SessionCells& cells() const { return cells_; }
  const std::shared_ptr<net::SocketIoClient>& client() const { return client_; }

 private:
  SessionCells cells_;
  std::shared_ptr<net::SocketIoClient> client_;
  std::thread pump_;
  std::atomic<bool> closed_{false};
};

// Builds, connects and starts one session; the error is the client's text.
util::Result<std::unique_ptr<LiveSession>, std::string> build_client(const ConnectConfig& config,
                                                                     const SessionEnv& env = {});

// True when `url` is a plain (http:// or ws://) address of a host other than the loopback
// address; a Cloud Key is never sent there.
bool plain_text_to_remote_host(std::string_view url);

}  // namespace sorvane::socket
