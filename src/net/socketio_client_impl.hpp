// The private state of SocketIoClient, shared by the files that implement it.
//
// The socket.io client's network side: one Asio I/O thread per client runs the WebSocket
// connection (Beast, with OpenSSL for wss), Engine.IO framing, pings, timers and reconnection;
// one dispatch thread calls the user's handlers and acknowledgement callbacks. Asio and Beast
// appear only in the files that include this header and in socketio_tls.cpp.
//
// Ownership: the public client holds the Impl; the I/O thread's function holds it while the loop
// runs. Asio handlers hold only weak references to the Impl, so that a stopped loop never keeps
// it alive. All state of the Impl below "I/O thread only" is touched only on the I/O thread.
#pragma once

#include "net/socketio_client.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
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

  void dispatch_open();

  void dispatch_close(std::string reason);

  void dispatch_error(std::string error);

  void dispatch_event(const std::string& event, SocketIoPayload payload);

  // ---- connection life (I/O thread) ----

  void start_attempt();

  void arm_ping_deadline();

  // Ends the current connection (orderly when `graceful`), then either reports the first
  // connect's failure, or fires "close"/"connect_error" and schedules the next attempt.
  void on_failure(const std::string& reason, bool graceful);

  void end_connection(bool graceful);

  // Pending acknowledgements cannot arrive on another connection: their callbacks are destroyed
  // uncalled, on the dispatch thread (what they hold may be the client itself).
  void drop_acks();

  void schedule_reconnect();

  void on_namespace_connected();

  void do_close();

  // ---- incoming frames (I/O thread) ----

  void on_message(std::string&& data, bool is_binary);

  void on_sio(std::string_view text);

  void deliver(SioPacket p, bool is_binary);

  void add_pending_ack(std::uint64_t id, std::string event, milliseconds window,
                       Clock::time_point deadline, SocketIoAckCallback cb);

  // Counts `bytes` against the write bound for connection `id`; false when they do not fit, and
  // the connection is then closed and dialled again (one line).
  bool reserve_out(std::uint64_t id, std::size_t bytes);

  // On the I/O thread: writes a reserved frame on connection `id`, or gives its bytes back.
  void send_reserved(std::uint64_t id, std::string frame);

  // Hands a frame to the transport of connection `id`, if it is still the live one and the
  // frame fits within the server's limit and the write bound.
  bool send_on(std::uint64_t id, std::string frame);

  // An exception that escaped a handler of the I/O thread: whatever it interrupted cannot be
  // trusted, so the connection goes as after any loss (or the first connect fails).
  void on_io_exception(const std::string& what);
};

}  // namespace sorvane::net
