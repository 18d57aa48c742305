// A socket.io client (socket.io protocol 5 over Engine.IO 4) on the WebSocket transport only,
// for ws:// and wss:// servers. One client is one connection to the namespace "/": it sends the
// optional auth object with every namespace connect, delivers server events to handlers by name,
// emits events with or without an acknowledgement window, answers the server's pings, notices a
// silent server by the ping deadline and reconnects by itself after every loss (also after the
// server ended the session) with a bounded exponential back-off, until `disconnect` or
// destruction. Nothing is buffered while disconnected: an emit then answers false. The events
// waiting for the handlers and the frames waiting to be written are bounded; reaching a bound,
// a write that does not finish in time, or an exception inside the client's own network work
// ends the connection, which is then dialled again.
//
// Threads: every public function may be called from any thread, including from inside a handler
// or an acknowledgement callback. The client runs its network work on one I/O thread of its own
// (pings are answered there, so a handler that is busy for a long time never gets the connection
// dropped) and calls handlers and acknowledgement callbacks on one dispatch thread of its own,
// one at a time, in the order the packets arrived. TLS goes through OpenSSL with the system trust
// store; the certificate chain and the host name are always verified.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace sorvane::net {

using Json = util::Json;

// The arguments of one server event or of one acknowledgement.
struct SocketIoPayload {
  // A binary event or acknowledgement (packet types 5 and 6). Its attachments are read and
  // discarded, never decoded, and `args` stays empty.
  bool binary = false;
  // The JSON arguments of a text packet, in order (the event name not included).
  std::vector<Json> args;
  // Set when the server asked for an acknowledgement of this event; answer with `reply`.
  std::optional<std::uint64_t> ack_id;
  // The connection the packet came on (a reply is sent only while that connection lasts).
  std::uint64_t connection = 0;
};

struct SocketIoOptions {
  // http://, https://, ws:// or wss:// address. http is dialled as ws and https as wss. An empty
  // path or "/" means "/socket.io/"; any other path is the Engine.IO path (a trailing "/" is
  // added). A query is kept, and "EIO=4&transport=websocket" is appended.
  std::string url;
  // Sent in the namespace connect packet of every connection; none sends no auth object.
  std::optional<Json> auth;
  // Delay before reconnection attempt n (from 0): reconnect_min * 2^n, moved by up to
  // `reconnect_jitter` of itself either way, then kept within [reconnect_min, reconnect_max].
  // Reset after a connection reaches the namespace.
  std::chrono::milliseconds reconnect_min{1000};
  std::chrono::milliseconds reconnect_max{30000};
  double reconnect_jitter = 0.5;
  // Budget of one connection attempt: TCP, TLS, WebSocket and both handshakes.
  std::chrono::milliseconds connect_timeout{10000};
  // A received WebSocket message above this size ends the connection (pictures arrive as base64
  // text, so the default is generous).
  std::size_t max_message_bytes = std::size_t{64} << 20;
  // A PEM file of extra trusted certificate authorities, trusted beside the system's (used by
  // tests that run a server with a certificate of their own).
  std::optional<std::filesystem::path> extra_ca_file;
  // Server events waiting for the dispatch thread: at most this many, holding at most this many
  // bytes of frames. An event beyond either bound closes the connection (one log line), which is
  // then dialled again as after any loss; the events already waiting are still delivered.
  std::size_t max_queued_events = 4096;
  std::size_t max_queued_event_bytes = std::size_t{256} << 20;
  // Frames accepted by emit, emit_with_ack and reply and not yet taken by the server: at most
  // this many bytes. A frame beyond the bound is refused (the call answers false) and the
  // connection is closed (one log line) and dialled again.
  std::size_t max_queued_write_bytes = std::size_t{16} << 20;
  // A frame the server has not taken within this time ends the connection as dead (a server that
  // stopped reading), which is then dialled again.
  std::chrono::milliseconds write_timeout{10000};
  // The tag of this client's forensic log lines.
  std::string log_tag = "socket";
  // Asked on the I/O thread before every reconnection attempt (never before the first connect):
  // a reason ends reconnection for good (the attempt is not made, the reason is logged and
  // "connect_error" fires with it). For a server whose trust must be re-established first.
  std::function<std::optional<std::string>()> before_reconnect;
};

class SocketIoClient;

// A server event; `client` is the client that received it (for emitting answers).
using SocketIoHandler = std::function<void(const SocketIoPayload&, SocketIoClient&)>;
// The acknowledgement of one emit. Called only when it arrives within the window; otherwise (the
// window passed, the connection was lost, the client was closed) it is destroyed without a call.
using SocketIoAckCallback = std::function<void(const SocketIoPayload&)>;
using SocketIoOpenHandler = std::function<void(SocketIoClient&)>;
// `reason` says why the connection ended ("io server disconnect", "io client disconnect",
// "ping timeout", "transport error: …", …).
using SocketIoCloseHandler = std::function<void(SocketIoClient&, const std::string& reason)>;
// A connection attempt that failed (refused by the server's namespace, unreachable, TLS).
using SocketIoErrorHandler = std::function<void(SocketIoClient&, const std::string& error)>;

class SocketIoClient {
 public:
  // Starts the client's threads; nothing is dialled until `connect`.
  static std::shared_ptr<SocketIoClient> create(SocketIoOptions options);
  // Stops reconnection, closes the connection (sending the namespace disconnect when connected),
  // drops pending acknowledgements uncalled and ends the threads. Never waits for a running
  // handler: when the last owner lets go inside a handler, the dispatch thread ends by itself.
  ~SocketIoClient();
  SocketIoClient(const SocketIoClient&) = delete;
  SocketIoClient& operator=(const SocketIoClient&) = delete;

  // Handler of a server event by name (a later registration of the same name replaces the
  // earlier one). Events without a handler are ignored.
  void on(std::string event, SocketIoHandler handler);
  // "open": the namespace is connected (first connection and every reconnection).
  void on_open(SocketIoOpenHandler handler);
  // "close": an established connection ended (loss, server disconnect, or `disconnect`).
  void on_close(SocketIoCloseHandler handler);
  void on_connect_error(SocketIoErrorHandler handler);

  // Dials once and returns when the namespace is connected or the attempt failed (with its
  // error text). A failed first connect is not retried; the client can then only be dropped.
  // Reconnection starts only after a connection that succeeded.
  util::Result<util::Unit, std::string> connect();

  // Sends an event with one argument. False when the frame cannot be queued on a live
  // connection: the namespace is not connected right now, the frame exceeds the server's payload
  // limit or the write bound; nothing is queued for later.
  bool emit(std::string_view event, const Json& arg);
  // As emit, with an acknowledgement: `callback` runs on the dispatch thread when the server's
  // acknowledgement arrives within `window` from now; a later one is logged and dropped.
  bool emit_with_ack(std::string_view event, const Json& arg, std::chrono::milliseconds window,
                     SocketIoAckCallback callback);
  // Answers a server event that carries an ack id. False when it carries none, when its
  // connection has ended, or when the frame exceeds the server's payload limit.
  bool reply(const SocketIoPayload& event, const Json& arg);

  // Ends the client for good: no reconnection, pending acknowledgements dropped uncalled, the
  // namespace disconnect and a WebSocket close sent when connected, "close" fired when it was.
  // Idempotent and non-blocking.
  void disconnect();

  // The namespace is connected right now.
  bool connected() const;
  const SocketIoOptions& options() const;

  struct Impl;

 private:
  explicit SocketIoClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace sorvane::net
