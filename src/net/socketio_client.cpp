// The socket.io client (see socketio_client.hpp): creating it and its threads, the public calls,
// and the way out of a frame (bounded by the server's limit and the write queue). The public
// calls may come from any thread; each hands its work to the I/O thread.
#include "net/socketio_client_impl.hpp"

namespace sorvane::net {

namespace {

// How long an orderly close may take when the client is destroyed before the loop is stopped.
constexpr milliseconds kShutdownGrace{500};

}  // namespace

void SocketIoClient::Impl::add_pending_ack(std::uint64_t id, std::string event, milliseconds window,
                                           Clock::time_point deadline, SocketIoAckCallback cb) {
  PendingAck pending;
  pending.event = std::move(event);
  pending.window = window;
  pending.deadline = deadline;
  pending.callback = std::move(cb);
  pending.timer = std::make_unique<asio::steady_timer>(ioc);
  pending.timer->expires_at(deadline);
  std::weak_ptr<Impl> weak = weak_from_this();
  pending.timer->async_wait([weak, id](beast::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    auto it = self->acks.find(id);
    if (it == self->acks.end() || it->second.deadline > Clock::now()) return;
    self->log(fmt::format("ack {} of \"{}\" not answered within {} ms — callback dropped", id,
                          it->second.event, it->second.window.count()));
    auto dropped = std::make_shared<SocketIoAckCallback>(std::move(it->second.callback));
    self->acks.erase(it);
    self->dispatcher.post([dropped] {});
  });
  acks.emplace(id, std::move(pending));
}

// Counts `bytes` against the write bound for connection `id`; false when they do not fit, and
// the connection is then closed and dialled again (one line).
bool SocketIoClient::Impl::reserve_out(std::uint64_t id, std::size_t bytes) {
  const std::size_t before = out_pending.fetch_add(bytes);
  if (before + bytes <= opts.max_queued_write_bytes) return true;
  out_pending -= bytes;
  post_io([id](Impl& self) {
    if (!self.conn || self.conn_id != id || !self.ns_connected) return;
    self.log(fmt::format("write queue full ({} bytes not yet taken by the server) — "
                         "connection closed and dialled again",
                         self.opts.max_queued_write_bytes));
    self.on_failure("write queue full", false);
  });
  return false;
}

// On the I/O thread: writes a reserved frame on connection `id`, or gives its bytes back.
void SocketIoClient::Impl::send_reserved(std::uint64_t id, std::string frame) {
  if (ns_connected && conn && conn_id == id) {
    conn->send(std::move(frame), /*counted=*/true);
  } else {
    out_pending -= frame.size();
  }
}

// Hands a frame to the transport of connection `id`, if it is still the live one and the
// frame fits within the server's limit and the write bound.
bool SocketIoClient::Impl::send_on(std::uint64_t id, std::string frame) {
  if (!is_connected || live_conn != id || id == 0) return false;
  if (frame.size() > max_payload) {
    log(fmt::format("frame of {} bytes refused (server limit {} bytes)", frame.size(),
                    max_payload.load()));
    return false;
  }
  if (!reserve_out(id, frame.size())) return false;
  post_io([id, frame = std::move(frame)](Impl& self) mutable {
    self.send_reserved(id, std::move(frame));
  });
  return true;
}

std::shared_ptr<SocketIoClient> SocketIoClient::create(SocketIoOptions options) {
  auto impl = std::make_shared<Impl>(std::move(options));
  auto ep = parse_socketio_url(impl->opts.url);
  if (ep) {
    impl->endpoint = ep.value();
    if (impl->endpoint->tls) {
      impl->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
      impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1);
      boost::system::error_code ec;
      impl->tls->set_default_verify_paths(ec);
      if (ec) impl->log(fmt::format("system trust store not loaded: {}", ec.message()));
      if (impl->opts.extra_ca_file) {
        impl->tls->load_verify_file(impl->opts.extra_ca_file->string(), ec);
        if (ec) {
          impl->setup_error = fmt::format("cannot load the CA file {}: {}",
                                          impl->opts.extra_ca_file->string(), ec.message());
          impl->endpoint.reset();
        }
      }
      impl->tls->set_verify_mode(ssl::verify_peer);
    }
  } else {
    impl->setup_error = "bad address: " + ep.error();
  }
  std::shared_ptr<SocketIoClient> client(new SocketIoClient(impl));
  impl->owner = client;
  impl->io_thread = util::spawn_named("socketio-io", [impl] {
    for (;;) {
      try {
        impl->ioc.run();
        break;
      } catch (...) {
        // The loop goes on (an io_context may run again after a handler threw).
        const util::PanicInfo info = util::current_panic_info();
        try {
          impl->on_io_exception(info.message.value_or("unknown exception"));
        } catch (...) {
          util::report_panic(util::current_panic_info());
        }
      }
    }
    {
      std::lock_guard lk(impl->io_done_mu);
      impl->io_done = true;
    }
    impl->io_done_cv.notify_all();
  });
  impl->io_id = impl->io_thread.get_id();
  return client;
}

SocketIoClient::SocketIoClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SocketIoClient::~SocketIoClient() {
  auto impl = impl_;
  disconnect();
  impl->post_io([](Impl& self) { self.work.reset(); });
  if (impl->on_io_thread()) {
    impl->ioc.stop();
    impl->io_thread.detach();
  } else {
    {
      std::unique_lock lk(impl->io_done_mu);
      impl->io_done_cv.wait_for(lk, kShutdownGrace, [&] { return impl->io_done; });
    }
    impl->ioc.stop();
    if (impl->io_thread.joinable()) impl->io_thread.join();
  }
  impl->dispatcher.stop();
}

void SocketIoClient::on(std::string event, SocketIoHandler handler) {
  auto h = std::make_shared<const SocketIoHandler>(std::move(handler));
  std::lock_guard lk(impl_->handlers_mu);
  impl_->handlers[std::move(event)] = std::move(h);
}

void SocketIoClient::on_open(SocketIoOpenHandler handler) {
  auto h = std::make_shared<const SocketIoOpenHandler>(std::move(handler));
  std::lock_guard lk(impl_->handlers_mu);
  impl_->open_handler = std::move(h);
}

void SocketIoClient::on_close(SocketIoCloseHandler handler) {
  auto h = std::make_shared<const SocketIoCloseHandler>(std::move(handler));
  std::lock_guard lk(impl_->handlers_mu);
  impl_->close_handler = std::move(h);
}

void SocketIoClient::on_connect_error(SocketIoErrorHandler handler) {
  auto h = std::make_shared<const SocketIoErrorHandler>(std::move(handler));
  std::lock_guard lk(impl_->handlers_mu);
  impl_->error_handler = std::move(h);
}

util::Result<util::Unit, std::string> SocketIoClient::connect() {
  if (!impl_->endpoint) return util::Err(impl_->setup_error);
  if (impl_->started.exchange(true)) return util::Err(std::string("connect was already called"));
  if (impl_->closed) return util::Err(std::string("client closed"));
  if (impl_->on_io_thread() || impl_->dispatcher.on_thread()) {
    return util::Err(std::string("connect called on the client's own thread"));
  }
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = promise->get_future();
  impl_->post_io([promise](Impl& self) {
    if (self.closed) {
      promise->set_value(std::string("client closed"));
      return;
    }
    self.first = promise;
    self.start_attempt();
  });
  // The I/O side ends the attempt by its own deadline; this wait only guards against a loop
  // that is gone.
  if (result.wait_for(impl_->opts.connect_timeout + std::chrono::seconds(2)) !=
      std::future_status::ready) {
    disconnect();
    return util::Err(std::string("connect timed out"));
  }
  auto error = result.get();
  if (error) return util::Err(*error);
  return util::ok();
}

bool SocketIoClient::emit(std::string_view event, const Json& arg) {
  std::uint64_t id = impl_->live_conn;
  if (!impl_->is_connected || id == 0) return false;
  return impl_->send_on(id, encode_event(event, arg, std::nullopt));
}

bool SocketIoClient::emit_with_ack(std::string_view event, const Json& arg,
                                   std::chrono::milliseconds window,
                                   SocketIoAckCallback callback) {
  std::uint64_t conn = impl_->live_conn;
  if (!impl_->is_connected || conn == 0) return false;
  std::uint64_t ack_id = impl_->next_ack.fetch_add(1);
  std::string frame = encode_event(event, arg, ack_id);
  if (frame.size() > impl_->max_payload) {
    impl_->log(fmt::format("frame of {} bytes refused (server limit {} bytes)", frame.size(),
                           impl_->max_payload.load()));
    return false;
  }
  if (!impl_->reserve_out(conn, frame.size())) return false;
  auto deadline = Clock::now() + window;
  auto cb = std::make_shared<SocketIoAckCallback>(std::move(callback));
  impl_->post_io([conn, ack_id, deadline, window, cb, event = std::string(event),
                  frame = std::move(frame)](Impl& self) mutable {
    if (!self.ns_connected || !self.conn || self.conn_id != conn) {
      // The connection ended between the check and now: nothing goes out; the callback is
      // destroyed uncalled on the dispatch thread.
      self.out_pending -= frame.size();
      self.dispatcher.post([cb] {});
      return;
    }
    self.add_pending_ack(ack_id, std::move(event), window, deadline, std::move(*cb));
    self.send_reserved(conn, std::move(frame));
  });
  return true;
}

bool SocketIoClient::reply(const SocketIoPayload& event, const Json& arg) {
  if (!event.ack_id) return false;
  return impl_->send_on(event.connection, encode_ack(*event.ack_id, arg));
}

void SocketIoClient::disconnect() {
  if (impl_->closed.exchange(true)) return;
  impl_->is_connected = false;
  impl_->post_io([](Impl& self) { self.do_close(); });
}

bool SocketIoClient::connected() const { return impl_->is_connected; }

const SocketIoOptions& SocketIoClient::options() const { return impl_->opts; }

}  // namespace sorvane::net
