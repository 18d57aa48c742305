// The `Sessions` registry: one optional `SocketSession` slot per channel and the one shared
// `AdmissionState`, behind one lock (held by the window shell as managed state). The primary
// channel rule and the lookups request handling and the pages make through it. The registry lock
// is outer to the admission lock and to a session's own cells, and is held only to read slots or
// clone handles. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "socket/admission.hpp"
#include "socket/cell.hpp"
#include "socket/channel.hpp"
#include "socket/clock.hpp"
#include "socket/connect_config.hpp"
#include "socket/credentials.hpp"
#include "socket/focus_lock.hpp"

namespace sorvane::net {
class SocketIoClient;
}

namespace sorvane::socket {

class SessionState;
struct PairingCode;

// What an acknowledged request needs of one live session, copied under the registry lock: each a
// shared handle that keeps its target alive after the lock is released, so the emit and the wait
// never hold the registry.
struct SessionHandle {
  std::shared_ptr<net::SocketIoClient> client;
  std::shared_ptr<SessionState> state;
  std::shared_ptr<CredentialsCell> credentials;
  std::shared_ptr<Cell<PairingCode>> pairing;
};

// The shared handles of one session that request handling outside a socket handler needs.
// `dedup_table` is the process-wide de-duplication table (request handling defines it).
struct RequestContext {
  std::shared_ptr<const SmokeAllowlist> smoke_allowlist;
  std::shared_ptr<FocusLockCell> focus_lock;
  std::shared_ptr<InstantCell> speaking_deadline;
  std::shared_ptr<DedupTable> dedup_table;
};

// What the registry needs of one channel's live session; the socket client's session implements
// it. Its readers take the session's own cells briefly; they are called with the registry lock
// held and never take it themselves.
class SocketSession {
 public:
  virtual ~SocketSession() = default;
  virtual Channel channel() const = 0;
  virtual RequestContext request_context() const = 0;
  // A copy of the session's credentials (empty texts and nones when their lock is poisoned).
  virtual Credentials channel_status_snapshot() const = 0;
  // The roster's published phone count.
  virtual std::size_t mobiles() const = 0;
  virtual bool handshake_acked() const = 0;
  // The session's socket is connected right now.
  virtual bool socket_connected() const { return false; }
  // The current short pairing code; none without one.
  virtual std::optional<std::string> pairing_snapshot() const = 0;
  // Whole milliseconds until the pairing code expires (0 once passed); none without code/expiry.
  virtual std::optional<std::int64_t> current_pairing_code() const = 0;
  virtual std::optional<std::string> current_pcid() const = 0;
  // The handles the device-page requests use; none for a session that has no socket client.
  virtual std::optional<SessionHandle> session_handle() const { return std::nullopt; }
  // Marks the session closing and shuts its client down. Whoever empties or replaces a slot
  // calls it on the session it drops.
  virtual void close() = 0;
};

struct SessionSlots {
  std::shared_ptr<AdmissionState> admission;
  std::unique_ptr<SocketSession> lan;
  std::unique_ptr<SocketSession> cloud;

  std::unique_ptr<SocketSession>& slot(Channel c) { return c == Channel::lan ? lan : cloud; }
};

class Sessions {
 public:
  explicit Sessions(std::shared_ptr<AdmissionState> admission);
  // The slots under the registry lock. `was_poisoned()` tells whether an earlier holder threw.
  Cell<SessionSlots>::Access lock() { return slots_.lock(); }
  // The admission state (fixed for the registry's life; no lock needed).
  const std::shared_ptr<AdmissionState>& admission() const { return admission_; }
  // Marks the registry lock poisoned (tests of the poisoned paths).
  void poison() { slots_.poison(); }

 private:
  std::shared_ptr<AdmissionState> admission_;
  Cell<SessionSlots> slots_;
};

// Both slots empty and a fresh `AdmissionState` with `default_channel`.
std::shared_ptr<Sessions> new_sessions(Channel default_channel,
                                       std::shared_ptr<const Clock> clock = system_clock());

// True without an `AdmissionState`; else whether the handler's channel is the primary one.
bool is_primary_channel(const HandlerContext& context);
// Read through a poisoned registry.
Channel current_primary_channel(Sessions& sessions);
// The primary channel's session, else the other one, else none. The caller holds the registry
// lock (`slots`).
SocketSession* pick_session(SessionSlots& slots);
// The handles of the primary slot's session, else the other's; none when both are empty or the
// registry is poisoned.
std::optional<RequestContext> resident_session_context(Sessions& sessions);
// The primary slot's (else the other slot's) `device_name`; the fallback when both slots are
// empty or the registry is poisoned.
std::string primary_device_name(Sessions& sessions, std::string_view fallback);

struct PairingSnapshot {
  std::optional<std::int64_t> expires_in_ms;
  std::optional<std::string> short_code;
  std::size_t mobiles = 0;
  bool registered = false;
  std::optional<std::string> pcid;
  friend bool operator==(const PairingSnapshot&, const PairingSnapshot&) = default;
};
// The named channel's session only; the fallback when its slot is empty or the registry is
// poisoned.
PairingSnapshot pairing_code_snapshot(Sessions& sessions, Channel channel,
                                      PairingSnapshot fallback);

}  // namespace sorvane::socket
