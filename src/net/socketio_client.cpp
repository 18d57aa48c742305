// The socket.io client's network side: one Asio I/O thread per client runs the WebSocket
// connection (Beast, with OpenSSL for wss), Engine.IO framing, pings, timers and reconnection;
// one dispatch thread calls the user's handlers and acknowledgement callbacks. Asio and Beast
// appear only here and in socketio_tls.cpp.
//
// Ownership: the public client holds the Impl; the I/O thread's function holds it while the loop
// runs. Asio handlers hold only weak references to the Impl, so that a stopped loop never keeps
// it alive. All state below "I/O thread only" is touched only on the I/O thread.
#include "net/socketio_client.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "net/socketio_packet.hpp"
#include "net/socketio_ws_conn.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace sorvane::net {

using namespace detail;
using Clock = std::chrono::steady_clock;

namespace {

// How long an orderly close may take when the client is destroyed before the loop is stopped.
constexpr milliseconds kShutdownGrace{500};

// Runs tasks one at a time on a thread of its own, in the order they were posted.
class Dispatcher {
 public:
  explicit Dispatcher(std::string name) : state_(std::make_shared<State>()) {
    auto st = state_;
    thread_ = util::spawn_named(std::move(name), [st] { run(*st); });
    id_ = thread_.get_id();
  }
  ~Dispatcher() { stop(); }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Tasks posted after stop are destroyed at once, uncalled.
  void post(std::function<void()> task) {
    {
      std::lock_guard lk(state_->mu);
      if (state_->stopping) return;  // `task` is destroyed after the lock is released
      state_->queue.push_back(Task{std::move(task), 0, false});
    }
    state_->cv.notify_one();
  }

  // Posts the task of one server event of `bytes` bytes, unless the events already waiting
  // would exceed either bound with it; false then (the task is destroyed uncalled).
  bool post_event(std::function<void()> task, std::size_t bytes, std::size_t max_events,
                  std::size_t max_bytes) {
    {
      std::lock_guard lk(state_->mu);
      if (state_->stopping) return true;  // nothing runs any more: not an overflow
      if (state_->events + 1 > max_events || state_->event_bytes + bytes > max_bytes) {
        return false;
      }
      ++state_->events;
      state_->event_bytes += bytes;
      state_->queue.push_back(Task{std::move(task), bytes, true});
    }
    state_->cv.notify_one();
    return true;
  }

  // Ends the thread after the task in hand; queued tasks are destroyed uncalled. Waits for the
  // thread unless called on it (then the thread ends by itself once the task in hand returns).
  void stop() {
    std::deque<Task> dropped;
    {
      std::lock_guard lk(state_->mu);
      state_->stopping = true;
      dropped.swap(state_->queue);
    }
    state_->cv.notify_all();
    dropped.clear();
    if (!thread_.joinable()) return;
    if (std::this_thread::get_id() == id_) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  bool on_thread() const { return std::this_thread::get_id() == id_; }

 private:
  struct Task {
    std::function<void()> fn;
    std::size_t bytes = 0;
    bool event = false;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Task> queue;
    // Server events waiting (what the bounds of `post_event` count).
    std::size_t events = 0;
    std::size_t event_bytes = 0;
    bool stopping = false;
  };

  static void run(State& st) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lk(st.mu);
        st.cv.wait(lk, [&] { return st.stopping || !st.queue.empty(); });
        if (st.stopping) return;
        Task next = std::move(st.queue.front());
        st.queue.pop_front();
        if (next.event) {
          --st.events;
          st.event_bytes -= next.bytes;
        }
        task = std::move(next.fn);
      }
      util::run_catching_panic(task);
      // The task (and whatever it holds) goes here, outside the lock.
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
  std::thread::id id_;
};

struct PendingAck {
  std::string event;
  milliseconds window{};
  Clock::time_point deadline;
  SocketIoAckCallback callback;
  std::unique_ptr<asio::steady_timer> timer;
};

struct PendingBinary {
  SioPacket packet;
  std::size_t remaining = 0;
};

}  // namespace

struct SocketIoClient::Impl : std::enable_shared_from_this<SocketIoClient::Impl> {
  explicit Impl(SocketIoOptions o)
      : opts(std::move(o)),
        work(asio::make_work_guard(ioc)),
        dispatcher("socketio-dispatch"),
        reconnect_timer(ioc),
        handshake_timer(ioc),
        ping_timer(ioc),
        rng(std::random_device{}()) {}

  ~Impl() {
    // Reached only after the client stopped both threads (joined or detached).
    dispatcher.stop();
    if (io_thread.joinable()) io_thread.detach();
  }

  // ---- set once at creation ----
  SocketIoOptions opts;
  std::optional<SocketIoEndpoint> endpoint;
  std::string setup_error;
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::unique_ptr<ssl::context> tls;
  std::thread io_thread;
  std::thread::id io_id;
  Dispatcher dispatcher;
  std::weak_ptr<SocketIoClient> owner;

  // ---- io thread done flag (for the bounded wait at destruction) ----
  std::mutex io_done_mu;
  std::condition_variable io_done_cv;
  bool io_done = false;

  // ---- handlers, any thread, under handlers_mu ----
  std::mutex handlers_mu;
  std::unordered_map<std::string, std::shared_ptr<const SocketIoHandler>> handlers;
  std::shared_ptr<const SocketIoOpenHandler> open_handler;
  std::shared_ptr<const SocketIoCloseHandler> close_handler;
  std::shared_ptr<const SocketIoErrorHandler> error_handler;

  // ---- readable from any thread ----
  std::atomic<bool> is_connected{false};
  std::atomic<std::uint64_t> live_conn{0};
  std::atomic<std::size_t> max_payload{1'000'000};
  std::atomic<bool> closed{false};
  std::atomic<bool> started{false};
  std::atomic<std::uint64_t> next_ack{0};
  // Bytes of frames accepted by emit/emit_with_ack/reply and not yet written (or dropped).
  std::atomic<std::size_t> out_pending{0};

  // ---- I/O thread only ----
  std::shared_ptr<Conn> conn;
  std::uint64_t conn_id = 0;
  bool engine_open = false;
  bool ns_connected = false;
  EngineOpen engine;
  asio::steady_timer reconnect_timer;
  asio::steady_timer handshake_timer;
  asio::steady_timer ping_timer;
  unsigned attempts = 0;
  std::map<std::uint64_t, PendingAck> acks;
  std::optional<PendingBinary> binary;
  std::shared_ptr<std::promise<std::optional<std::string>>> first;
  std::mt19937_64 rng;
  // The size of the frame being handled (what a dispatched event counts against its bound).
  std::size_t frame_bytes = 0;

  void log(std::string_view message) const { forensic::forensic_tagged(opts.log_tag, message); }

  bool on_io_thread() const { return std::this_thread::get_id() == io_id; }

  // Runs `fn(impl)` on the I/O thread, if the client still exists by then.
  template <class F>
  void post_io(F fn) {
    std::weak_ptr<Impl> weak = weak_from_this();
    asio::post(ioc, [weak, fn = std::move(fn)]() mutable {
      if (auto self = weak.lock()) fn(*self);
    });
  }

  // ---- dispatch ----

  void dispatch_open() {
    std::shared_ptr<const SocketIoOpenHandler> h;
    {
      std::lock_guard lk(handlers_mu);
      h = open_handler;
    }
    if (!h) return;
    dispatcher.post([w = owner, h] {
      if (auto c = w.lock()) (*h)(*c);
    });
  }

  void dispatch_close(std::string reason) {
    std::shared_ptr<const SocketIoCloseHandler> h;
    {
      std::lock_guard lk(handlers_mu);
      h = close_handler;
    }
    if (!h) return;
    dispatcher.post([w = owner, h, reason = std::move(reason)] {
      if (auto c = w.lock()) (*h)(*c, reason);
    });
  }

  void dispatch_error(std::string error) {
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

  void dispatch_event(const std::string& event, SocketIoPayload payload) {
    std::shared_ptr<const SocketIoHandler> h;
    {
      std::lock_guard lk(handlers_mu);
      auto it = handlers.find(event);
      if (it != handlers.end()) h = it->second;
    }
    if (!h) return;  // events without a handler are not acted on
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
    on_failure("dispatch queue full", false);
  }

  // ---- connection life (I/O thread) ----

  void start_attempt() {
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
    handshake_timer.expires_after(opts.connect_timeout);
    handshake_timer.async_wait([weak, id](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->conn_id != id || self->ns_connected) return;
      if (self->handshake_timer.expiry() > Clock::now()) return;
      self->on_failure(fmt::format("no namespace connection within {} ms",
                                   self->opts.connect_timeout.count()),
                       false);
    });
    conn->start();
  }

  void arm_ping_deadline() {
    auto limit = engine.ping_interval + engine.ping_timeout;
    ping_timer.expires_after(limit);
    std::weak_ptr<Impl> weak = weak_from_this();
    std::uint64_t id = conn_id;
    ping_timer.async_wait([weak, id, limit](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->conn_id != id || !self->conn) return;
      if (self->ping_timer.expiry() > Clock::now()) return;
      self->log(fmt::format("no ping from the server for {} ms — connection treated as lost",
                            limit.count()));
      self->on_failure("ping timeout", false);
    });
  }

  // Ends the current connection (orderly when `graceful`), then either reports the first
  // connect's failure, or fires "close"/"connect_error" and schedules the next attempt.
  void on_failure(const std::string& reason, bool graceful) {
    bool was_connected = ns_connected;
    end_connection(graceful);
    if (closed) return;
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

  void end_connection(bool graceful) {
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
  void drop_acks() {
    if (acks.empty()) return;
    auto dropped = std::make_shared<std::vector<SocketIoAckCallback>>();
    for (auto& [id, pending] : acks) {
      pending.timer->cancel();
      dropped->push_back(std::move(pending.callback));
    }
    acks.clear();
    dispatcher.post([dropped] {});
  }

  void schedule_reconnect() {
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    auto delay = reconnect_delay(attempts, opts.reconnect_min, opts.reconnect_max,
                                 opts.reconnect_jitter, uni(rng));
    ++attempts;
    log(fmt::format("reconnecting in {} ms (attempt {})", delay.count(), attempts));
    reconnect_timer.expires_after(delay);
    std::weak_ptr<Impl> weak = weak_from_this();
    reconnect_timer.async_wait([weak](beast::error_code ec) {
      auto self = weak.lock();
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
          self->closed = true;
          self->dispatch_error(*refused);
          return;
        }
      }
      self->start_attempt();
    });
  }

  void on_namespace_connected() {
    ns_connected = true;
    handshake_timer.cancel();
    attempts = 0;
    live_conn = conn_id;
    is_connected = true;
    log(fmt::format("connected to {}", host_header(*endpoint)));
    if (first) {
      auto p = std::move(first);
      p->set_value(std::nullopt);
    }
    dispatch_open();
  }

  void do_close() {
    reconnect_timer.cancel();
    bool was_connected = ns_connected;
    if (conn && ns_connected) conn->send("41");
    end_connection(/*graceful=*/true);
    if (first) {
      auto p = std::move(first);
      p->set_value(std::string("client closed"));
    }
    if (was_connected) {
      log("disconnected by the client");
      dispatch_close("io client disconnect");
    }
  }

  // ---- incoming frames (I/O thread) ----

  void on_message(std::string&& data, bool is_binary) {
    if (engine_open) arm_ping_deadline();
    frame_bytes = data.size();
    if (is_binary) {
      if (!binary) {
        log(fmt::format("binary frame of {} bytes outside a binary packet — dropped", data.size()));
        return;
      }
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
        max_payload = engine.max_payload;
        engine_open = true;
        arm_ping_deadline();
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

  void on_sio(std::string_view text) {
    auto decoded = decode_sio_packet(text);
    if (!decoded) {
      log(fmt::format("socket.io packet dropped: {} ({} bytes)", decoded.error(), text.size()));
      return;
    }
    SioPacket p = std::move(decoded).value();
    if (p.nsp != "/") {
      log(fmt::format("socket.io packet for another namespace dropped ({} bytes)", text.size()));
      return;
    }
    switch (p.type) {
      case SioType::Connect:
        if (!ns_connected) on_namespace_connected();
        return;
      case SioType::ConnectError: {
        std::string message = "refused";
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
        if (p.attachments == 0) return deliver(std::move(p), true);
        std::size_t n = p.attachments;
        binary = PendingBinary{std::move(p), n};
        return;
    }
  }

  void deliver(SioPacket p, bool is_binary) {
    SocketIoPayload payload;
    payload.binary = is_binary;
    payload.connection = conn_id;
    if (!is_binary && p.data.is_array()) {
      payload.args.reserve(p.data.size());
      for (auto& v : p.data) payload.args.push_back(std::move(v));
    }
    if (p.type == SioType::Event || p.type == SioType::BinaryEvent) {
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
    if (Clock::now() > it->second.deadline) {
      log(fmt::format("ack {} of \"{}\" arrived after its {} ms window — dropped", *p.id,
                      it->second.event, it->second.window.count()));
      it->second.timer->cancel();
      auto dropped = std::make_shared<SocketIoAckCallback>(std::move(it->second.callback));
      acks.erase(it);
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

  void add_pending_ack(std::uint64_t id, std::string event, milliseconds window,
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
  bool reserve_out(std::uint64_t id, std::size_t bytes) {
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
  void send_reserved(std::uint64_t id, std::string frame) {
    if (ns_connected && conn && conn_id == id) {
      conn->send(std::move(frame), /*counted=*/true);
    } else {
      out_pending -= frame.size();
    }
  }

  // Hands a frame to the transport of connection `id`, if it is still the live one and the
  // frame fits within the server's limit and the write bound.
  bool send_on(std::uint64_t id, std::string frame) {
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

  // An exception that escaped a handler of the I/O thread: whatever it interrupted cannot be
  // trusted, so the connection goes as after any loss (or the first connect fails).
  void on_io_exception(const std::string& what) {
    log(fmt::format("exception on the I/O thread: {} — connection closed", what));
    if (closed) {
      end_connection(false);
      return;
    }
    if (conn || first) {
      on_failure("internal error: " + what, false);
    } else {
      schedule_reconnect();  // it may have hit the step that was to dial again
    }
  }
};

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
