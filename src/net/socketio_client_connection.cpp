// The socket.io client on its I/O thread: a connection's life (dialling, the handshake and ping
// deadlines, loss and reconnection), the frames that arrive, and handing events, acknowledgements
// and connection changes to the dispatch thread. I/O thread only.
#include "net/socketio_client_impl.hpp"

#include <vector>

namespace sorvane::net {

// Copies the handler pointer under `handlers_mu`, so a later `on_open` that replaces it changes
// neither this call nor the queued task, which keeps its own reference to the old handler.
void SocketIoClient::Impl::dispatch_open() {
  std::shared_ptr<const SocketIoOpenHandler> h;
  {
    std::lock_guard lk(handlers_mu);
    h = open_handler;
  }
  if (!h) return;
  // The task holds only a weak reference to the public client: if the last owner has let go before
  // the dispatch thread reaches the task, the handler is not called.
  dispatcher.post([w = owner, h] {
    if (auto c = w.lock()) (*h)(*c);
  });
}

void SocketIoClient::Impl::dispatch_close(std::string reason) {
  std::shared_ptr<const SocketIoCloseHandler> h;
  {
    std::lock_guard lk(handlers_mu);
    h = close_handler;
  }
  if (!h) return;
  // Same pattern as `dispatch_open`; `reason` is moved into the task, so the handler sees the text
  // as it was when the connection ended.
  dispatcher.post([w = owner, h, reason = std::move(reason)] {
    if (auto c = w.lock()) (*h)(*c, reason);
  });
}

void SocketIoClient::Impl::dispatch_error(std::string error) {
  std::shared_ptr<const SocketIoErrorHandler> h;
  {
    std::lock_guard lk(handlers_mu);
    h = error_handler;
  }
  if (!h) return;
  dispatcher.post([w = owner, h, error = std::move(error)] {
    if (auto c = w.lock()) (*h)(*c, error);
  });
}

// Looks the handler up by event name at arrival, so a handler registered later is not applied to
// events that were dropped before it existed.
void SocketIoClient::Impl::dispatch_event(const std::string& event, SocketIoPayload payload) {
  std::shared_ptr<const SocketIoHandler> h;
  {
    std::lock_guard lk(handlers_mu);
    auto it = handlers.find(event);
    if (it != handlers.end()) h = it->second;
  }
  if (!h) return;  // events without a handler are not acted on
  // The event is counted against both dispatch bounds with `frame_bytes`, the size of the frame
  // `on_message` is handling. For a binary packet that is the size of its last attachment frame,
  // not the header. `post_event` also answers true while the dispatcher is stopping.
  const bool queued = dispatcher.post_event(
      [w = owner, h, payload = std::move(payload)] {
        if (auto c = w.lock()) (*h)(payload, *c);
      },
      frame_bytes, opts.max_queued_events, opts.max_queued_event_bytes);
  if (queued) return;
  // The handlers cannot keep up: the connection goes (the server learns of it) and is dialled
  // again; what is already waiting is still delivered.
  log(fmt::format("dispatch queue full ({} events or {} bytes waiting for the handlers) — "
                  "event \"{}\" dropped, connection closed and dialled again",
                  opts.max_queued_events, opts.max_queued_event_bytes, event));
  // Not graceful: the connection is aborted, not closed in order.
  on_failure("dispatch queue full", false);
}

// Each attempt takes a fresh `conn_id`, and every callback checks it, so callbacks of a replaced
// connection do nothing. `end_connection` also bumps the id: for example, id 4, then a loss makes
// it 5, then the next attempt makes it 6.
void SocketIoClient::Impl::start_attempt() {
  if (closed) return;
  ++conn_id;
  engine_open = false;
  ns_connected = false;
  binary.reset();
  std::uint64_t id = conn_id;
  std::weak_ptr<Impl> weak = weak_from_this();
  ConnEvents ev;
  ev.on_ready = [] {};
  ev.on_message = [weak, id](std::string&& data, bool bin) {
    if (auto self = weak.lock(); self && self->conn_id == id) self->on_message(std::move(data), bin);
  };
  ev.on_fail = [weak, id](const std::string& reason) {
    if (auto self = weak.lock(); self && self->conn_id == id) self->on_failure(reason, false);
  };
  // Written bytes leave the write bound here. Bytes never written are given back in
  // `end_connection` through `counted_bytes`.
  ev.on_written = [weak, id](std::size_t bytes) {
    if (auto self = weak.lock(); self && self->conn_id == id) self->out_pending -= bytes;
  };
  ConnSettings settings{*endpoint, opts.connect_timeout, opts.max_message_bytes,
                        opts.write_timeout};
  if (endpoint->tls) {
    conn = make_tls_conn(ioc, *tls, std::move(settings), std::move(ev));
  } else {
    conn = std::make_shared<WsConn<beast::tcp_stream>>(ioc, nullptr, std::move(settings),
                                                       std::move(ev));
  }
  // One deadline covers TCP, TLS, WebSocket and both handshakes. It is cancelled only in
  // `on_namespace_connected` or `end_connection`.
  handshake_timer.expires_after(opts.connect_timeout);
  handshake_timer.async_wait([weak, id](beast::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->conn_id != id || self->ns_connected) return;
    // A wait that completed without error while the timer had already been pushed to a later
    // expiry is not a real timeout.
    if (self->handshake_timer.expiry() > Clock::now()) return;
    self->on_failure(fmt::format("no namespace connection within {} ms",
                                 self->opts.connect_timeout.count()),
                     false);
  });
  conn->start();
}

// The deadline is the server's ping interval plus ping timeout; with 25000 and 20000 ms it is
// 45000 ms. `on_message` re-arms it on every frame once Engine.IO is open, so any traffic, not
// only pings, keeps the connection alive. Re-arming aborts the previous wait.
void SocketIoClient::Impl::arm_ping_deadline() {
  auto limit = engine.ping_interval + engine.ping_timeout;
  ping_timer.expires_after(limit);
  std::weak_ptr<Impl> weak = weak_from_this();
  std::uint64_t id = conn_id;
  ping_timer.async_wait([weak, id, limit](beast::error_code ec) {
    auto self = weak.lock();
    // `conn` is reset by `end_connection`, so a deadline that fires after the connection ended
    // does nothing.
    if (ec || !self || self->conn_id != id || !self->conn) return;
    if (self->ping_timer.expiry() > Clock::now()) return;
    self->log(fmt::format("no ping from the server for {} ms — connection treated as lost",
                          limit.count()));
    self->on_failure("ping timeout", false);
  });
}

// Ends the current connection (orderly when `graceful`), then either reports the first
// connect's failure, or fires "close"/"connect_error" and schedules the next attempt.
void SocketIoClient::Impl::on_failure(const std::string& reason, bool graceful) {
  // Read before `end_connection`, which clears `ns_connected`.
  bool was_connected = ns_connected;
  end_connection(graceful);
  if (closed) return;
  // `first` is the promise `connect()` waits on. Moving it out leaves the member empty, so only
  // this one failure reaches `connect()`; a nullopt value (see `on_namespace_connected`) means
  // success.
  if (first) {
    log(fmt::format("connect failed: {}", reason));
    auto p = std::move(first);
    p->set_value(reason);
    dispatch_error(reason);
    return;  // a failed first connect is not retried
  }
  if (was_connected) {
    log(fmt::format("connection lost: {}", reason));
    dispatch_close(reason);
  } else {
    log(fmt::format("reconnection attempt failed: {}", reason));
    dispatch_error(reason);
  }
  schedule_reconnect();
}

void SocketIoClient::Impl::end_connection(bool graceful) {
  // Must run before `conn.reset()`, while the connection can still report how many of its queued
  // bytes were counted.
  if (conn) {
    // Frames still queued on it will never count again (its late callbacks are ignored).
    out_pending -= conn->counted_bytes();
    if (graceful) {
      conn->close_gracefully();
    } else {
      conn->abort();
    }
    conn.reset();
  }
  // Bumped even when no connection existed, so any callback still in flight is ignored.
  ++conn_id;  // late callbacks of the old connection are ignored
  engine_open = false;
  ns_connected = false;
  is_connected = false;
  live_conn = 0;
  binary.reset();
  handshake_timer.cancel();
  ping_timer.cancel();
  drop_acks();
}

// Pending acknowledgements cannot arrive on another connection: their callbacks are destroyed
// uncalled, on the dispatch thread (what they hold may be the client itself).
void SocketIoClient::Impl::drop_acks() {
  if (acks.empty()) return;
  // The empty task only carries the callbacks. If the dispatcher is already stopping, `post` drops
  // the task at once on this thread instead.
  auto dropped = std::make_shared<std::vector<SocketIoAckCallback>>();
  for (auto& [id, pending] : acks) {
    pending.timer->cancel();
    dropped->push_back(std::move(pending.callback));
  }
  acks.clear();
  dispatcher.post([dropped] {});
}

void SocketIoClient::Impl::schedule_reconnect() {
  // `attempts` is read before it is incremented, so the first delay after a loss uses n = 0 in the
  // formula of `SocketIoOptions`, while the logged attempt number starts at 1.
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  auto delay = reconnect_delay(attempts, opts.reconnect_min, opts.reconnect_max,
                               opts.reconnect_jitter, uni(rng));
  ++attempts;
  log(fmt::format("reconnecting in {} ms (attempt {})", delay.count(), attempts));
  reconnect_timer.expires_after(delay);
  std::weak_ptr<Impl> weak = weak_from_this();
  reconnect_timer.async_wait([weak](beast::error_code ec) {
    auto self = weak.lock();
    // `closed` is checked when the timer fires, not when it was set, so a `disconnect` in between
    // stops the attempt.
    if (ec || !self || self->closed) return;
    if (self->reconnect_timer.expiry() > Clock::now()) return;
    if (self->opts.before_reconnect) {
      std::optional<std::string> refused;
      try {
        refused = self->opts.before_reconnect();
      } catch (const std::exception& e) {
        refused = std::string(e.what());
      }
      if (refused) {
        self->log(fmt::format("reconnection REFUSED — {}; no further attempts", *refused));
        // Setting `closed` here means no timer or failure path dials again.
        self->closed = true;
        self->dispatch_error(*refused);
        return;
      }
    }
    self->start_attempt();
  });
}

void SocketIoClient::Impl::on_namespace_connected() {
  ns_connected = true;
  handshake_timer.cancel();
  // Resets the back-off, so the next loss starts again from `reconnect_min`.
  attempts = 0;
  // `live_conn` and `is_connected` are atomics, so other threads can check that a frame or a reply
  // belongs to this connection.
  live_conn = conn_id;
  is_connected = true;
  log(fmt::format("connected to {}", host_header(*endpoint)));
  if (first) {
    auto p = std::move(first);
    p->set_value(std::nullopt);
  }
  dispatch_open();
}

void SocketIoClient::Impl::do_close() {
  // Cancelled first, so an attempt that was already due cannot dial after the close.
  reconnect_timer.cancel();
  bool was_connected = ns_connected;
  // "41" (message, namespace disconnect) must be queued before `end_connection` resets `conn`; the
  // graceful close then lets it go out ahead of the WebSocket close.
  if (conn && ns_connected) conn->send("41");
  end_connection(/*graceful=*/true);
  if (first) {
    auto p = std::move(first);
    // Wakes a `connect()` still waiting, with an error text.
    p->set_value(std::string("client closed"));
  }
  if (was_connected) {
    log("disconnected by the client");
    dispatch_close("io client disconnect");
  }
}

void SocketIoClient::Impl::on_message(std::string&& data, bool is_binary) {
  // Any frame pushes the ping deadline back, but only after the Engine.IO open has set the
  // server's intervals.
  if (engine_open) arm_ping_deadline();
  frame_bytes = data.size();
  if (is_binary) {
    if (!binary) {
      log(fmt::format("binary frame of {} bytes outside a binary packet — dropped", data.size()));
      return;
    }
    // A binary frame only counts down the attachments of the pending packet; their bytes are
    // discarded. The packet is delivered when the last one arrives.
    if (--binary->remaining == 0) {
      auto done = std::move(*binary);
      binary.reset();
      deliver(std::move(done.packet), true);
    }
    return;
  }
  if (binary) {
    log("binary packet cut short by a text frame — dropped");
    binary.reset();
  }
  if (data.empty()) {
    log("empty frame dropped");
    return;
  }
  switch (data[0]) {
    case '0': {
      if (engine_open) {
        log("second Engine.IO open packet dropped");
        return;
      }
      auto open = decode_engine_open(std::string_view(data).substr(1));
      if (!open) {
        log(fmt::format("Engine.IO open packet refused: {}", open.error()));
        return on_failure("bad Engine.IO open packet", false);
      }
      engine = open.value();
      // Stored in an atomic so that emits on other threads can check frames against the server's
      // limit.
      max_payload = engine.max_payload;
      engine_open = true;
      arm_ping_deadline();
      // The namespace connect, with the optional auth, goes out as soon as the Engine.IO session
      // is open.
      conn->send(encode_connect(opts.auth));
      return;
    }
    case '1':
      return on_failure("transport close", true);
    case '2':
      // Answered here, never behind a handler.
      conn->send("3" + data.substr(1));
      return;
    case '3':
    case '5':
    case '6':
      return;
    case '4':
      if (!engine_open) {
        log("socket.io packet before the Engine.IO open — dropped");
        return;
      }
      return on_sio(std::string_view(data).substr(1));
    default:
      log(fmt::format("frame of unknown Engine.IO type dropped ({} bytes)", data.size()));
      return;
  }
}

void SocketIoClient::Impl::on_sio(std::string_view text) {
  auto decoded = decode_sio_packet(text);
  if (!decoded) {
    log(fmt::format("socket.io packet dropped: {} ({} bytes)", decoded.error(), text.size()));
    return;
  }
  SioPacket p = std::move(decoded).value();
  // Only the namespace "/" is served; packets for any other namespace are dropped.
  if (p.nsp != "/") {
    log(fmt::format("socket.io packet for another namespace dropped ({} bytes)", text.size()));
    return;
  }
  switch (p.type) {
    case SioType::Connect:
      // A repeated connect packet on a live namespace is ignored, so "open" fires once per
      // connection.
      if (!ns_connected) on_namespace_connected();
      return;
    case SioType::ConnectError: {
      std::string message = "refused";
      // The message comes from {"message": "..."} or from a bare string; anything else reads
      // "refused". For example, {"message":"bad token"} becomes "namespace connect refused: bad
      // token".
      if (p.data.is_object() && p.data.contains("message") && p.data["message"].is_string()) {
        message = p.data["message"].get<std::string>();
      } else if (p.data.is_string()) {
        message = p.data.get<std::string>();
      }
      return on_failure("namespace connect refused: " + message, true);
    }
    case SioType::Disconnect:
      return on_failure("io server disconnect", true);
    case SioType::Event:
    case SioType::Ack:
      if (!ns_connected) {
        log("socket.io packet before the namespace connect — dropped");
        return;
      }
      return deliver(std::move(p), false);
    case SioType::BinaryEvent:
    case SioType::BinaryAck:
      if (!ns_connected) {
        log("socket.io packet before the namespace connect — dropped");
        return;
      }
      log(fmt::format("binary {} with {} attachment(s) — attachments not decoded",
                      p.type == SioType::BinaryEvent ? "event" : "ack", p.attachments));
      // With no attachments the packet is complete at once. With n attachments it waits for n
      // binary frames: n = 2 delivers on the second frame.
      if (p.attachments == 0) return deliver(std::move(p), true);
      std::size_t n = p.attachments;
      binary = PendingBinary{std::move(p), n};
      return;
  }
}

void SocketIoClient::Impl::deliver(SioPacket p, bool is_binary) {
  SocketIoPayload payload;
  payload.binary = is_binary;
  // `reply` later compares this id with `live_conn`, so an answer is never sent on a later
  // connection.
  payload.connection = conn_id;
  if (!is_binary && p.data.is_array()) {
    payload.args.reserve(p.data.size());
    for (auto& v : p.data) payload.args.push_back(std::move(v));
  }
  if (p.type == SioType::Event || p.type == SioType::BinaryEvent) {
    // Copies the optional id; an event without one gives an empty `ack_id`.
    payload.ack_id = p.id;
    dispatch_event(p.event, std::move(payload));
    return;
  }
  // An acknowledgement of ours.
  auto it = acks.find(*p.id);
  if (it == acks.end()) {
    log(fmt::format("ack {} arrived after its window (or was never asked for) — dropped",
                    *p.id));
    return;
  }
  // The window's timer may have expired without its handler having run yet, so the deadline is
  // checked here too.
  if (Clock::now() > it->second.deadline) {
    log(fmt::format("ack {} of \"{}\" arrived after its {} ms window — dropped", *p.id,
                    it->second.event, it->second.window.count()));
    it->second.timer->cancel();
    auto dropped = std::make_shared<SocketIoAckCallback>(std::move(it->second.callback));
    acks.erase(it);
    // A late callback is destroyed on the dispatch thread, uncalled, like dropped
    // acknowledgements.
    dispatcher.post([dropped] {});
    return;
  }
  it->second.timer->cancel();
  auto cb = std::make_shared<SocketIoAckCallback>(std::move(it->second.callback));
  acks.erase(it);
  dispatcher.post([w = owner, cb, payload = std::move(payload)] {
    if (auto c = w.lock()) (*cb)(payload);
  });
}

// An exception that escaped a handler of the I/O thread: whatever it interrupted cannot be
// trusted, so the connection goes as after any loss (or the first connect fails).
void SocketIoClient::Impl::on_io_exception(const std::string& what) {
  log(fmt::format("exception on the I/O thread: {} — connection closed", what));
  if (closed) {
    end_connection(false);
    return;
  }
  // With a connection or a pending first connect, the failure path handles the report and any
  // reconnection.
  if (conn || first) {
    on_failure("internal error: " + what, false);
  } else {
    // Otherwise no connection exists and none is scheduled by this path, so reconnection is
    // scheduled here.
    schedule_reconnect();  // it may have hit the step that was to dial again
  }
}

}  // namespace sorvane::net
