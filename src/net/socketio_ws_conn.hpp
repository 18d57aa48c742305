// The WebSocket connection of the socket.io client, as a template over the stream below the
// WebSocket (plain TCP or TLS over TCP). Included only by socketio_client.cpp (plain) and
// socketio_tls.cpp (TLS), so that each stream's heavy instantiation is built in its own file.
// Everything here runs on the client's I/O thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include "net/socketio_packet.hpp"

namespace sorvane::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using std::chrono::milliseconds;

inline bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

inline std::string host_header(const SocketIoEndpoint& ep) {
  std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  return host + ":" + ep.port;
}

// Callbacks from a connection to its client, all on the I/O thread.
struct ConnEvents {
  std::function<void()> on_ready;                         // WebSocket open
  std::function<void(std::string&&, bool binary)> on_message;
  std::function<void(const std::string& reason)> on_fail;  // the connection is unusable
  // A frame sent as `counted` has been written; its size.
  std::function<void(std::size_t bytes)> on_written;
};

struct ConnSettings {
  SocketIoEndpoint endpoint;
  milliseconds connect_timeout;
  std::size_t max_message_bytes;
  // A frame not written within this time ends the connection (the peer stopped reading).
  milliseconds write_timeout;
};

// One WebSocket connection (one attempt). After `close_gracefully` or `abort` it calls nothing.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void start() = 0;
  // Queues a text frame. `counted` frames are reported to `on_written` once written and make up
  // `counted_bytes` until then.
  virtual void send(std::string text, bool counted = false) = 0;
  // The bytes of counted frames queued and not yet written.
  virtual std::size_t counted_bytes() const = 0;
  // Sends what is queued, then a WebSocket close; the TCP connection ends after that.
  virtual void close_gracefully() = 0;
  // Ends the TCP connection now.
  virtual void abort() = 0;
};

template <class Next>
class WsConn final : public Conn, public std::enable_shared_from_this<WsConn<Next>> {
  static constexpr bool kTls = !std::is_same_v<Next, beast::tcp_stream>;

 public:
  WsConn(asio::io_context& ioc, ssl::context* tls, ConnSettings settings, ConnEvents events)
      : ws_(make_stream(ioc, tls)),
        resolver_(ioc),
        write_timer_(ioc),
        settings_(std::move(settings)),
        events_(std::move(events)) {}

  void start() override {
    auto self = this->shared_from_this();
    resolver_.async_resolve(settings_.endpoint.host, settings_.endpoint.port,
                            [self](beast::error_code ec, tcp::resolver::results_type results) {
                              self->on_resolve(ec, std::move(results));
                            });
  }

  void send(std::string text, bool counted) override {
    if (silent_ || closing_) return;
    if (counted) counted_bytes_ += text.size();
    out_.push_back(OutFrame{std::move(text), counted});
    if (!writing_ && open_) write_next();
  }

  std::size_t counted_bytes() const override { return counted_bytes_; }

  void close_gracefully() override {
    if (silent_) return;
    silent_ = true;
    closing_ = true;
    if (!open_) {
      abort_now();
      return;
    }
    if (!writing_) close_ws();
  }

  void abort() override {
    silent_ = true;
    abort_now();
  }

 private:
  static websocket::stream<Next> make_stream(asio::io_context& ioc, ssl::context* tls) {
    if constexpr (kTls) {
      return websocket::stream<Next>(ioc, *tls);
    } else {
      (void)tls;
      return websocket::stream<Next>(ioc);
    }
  }

  beast::tcp_stream& tcp_layer() { return beast::get_lowest_layer(ws_); }

  void fail(const std::string& what, beast::error_code ec) {
    if (silent_) return;
    silent_ = true;
    abort_now();
    if (events_.on_fail) events_.on_fail(what + ": " + ec.message());
  }

  void abort_now() {
    beast::error_code ignored;
    write_timer_.cancel();
    resolver_.cancel();
    tcp_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_layer().socket().close(ignored);
  }

  void on_resolve(beast::error_code ec, tcp::resolver::results_type results) {
    if (silent_) return;
    if (ec) return fail("cannot resolve the server address", ec);
    tcp_layer().expires_after(settings_.connect_timeout);
    auto self = this->shared_from_this();
    tcp_layer().async_connect(results, [self](beast::error_code ec, const tcp::endpoint&) {
      self->on_connect(ec);
    });
  }

  void on_connect(beast::error_code ec) {
    if (silent_) return;
    if (ec) return fail("cannot connect", ec);
    auto self = this->shared_from_this();
    if constexpr (kTls) {
      auto& tls = ws_.next_layer();
      const std::string& host = settings_.endpoint.host;
      if (!is_ip_literal(host)) SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(host));
      tls.async_handshake(ssl::stream_base::client,
                          [self](beast::error_code ec) { self->on_tls(ec); });
    } else {
      on_tls({});
    }
  }

  void on_tls(beast::error_code ec) {
    if (silent_) return;
    if (ec) return fail("TLS handshake failed", ec);
    tcp_layer().expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = settings_.connect_timeout;
    t.idle_timeout = websocket::stream_base::none();  // the Engine.IO ping deadline watches
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(settings_.max_message_bytes);
    auto self = this->shared_from_this();
    ws_.async_handshake(host_header(settings_.endpoint), settings_.endpoint.target,
                        [self](beast::error_code ec) { self->on_handshake(ec); });
  }

  void on_handshake(beast::error_code ec) {
    if (silent_) return;
    if (ec) return fail("WebSocket handshake failed", ec);
    open_ = true;
    if (events_.on_ready) events_.on_ready();
    if (silent_) return;
    read_next();
    if (!out_.empty() && !writing_) write_next();
  }

  void read_next() {
    auto self = this->shared_from_this();
    ws_.async_read(buf_, [self](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (silent_) return;
    if (ec == websocket::error::closed) return fail("transport close", ec);
    if (ec) return fail("transport error", ec);
    bool binary = !ws_.got_text();
    std::string data = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    if (events_.on_message) events_.on_message(std::move(data), binary);
    if (silent_) return;
    read_next();
  }

  void write_next() {
    writing_ = true;
    ws_.text(true);
    auto self = this->shared_from_this();
    const std::uint64_t write = ++write_serial_;
    write_timer_.expires_after(settings_.write_timeout);
    write_timer_.async_wait([self, write](beast::error_code ec) {
      if (ec || !self->writing_ || self->write_serial_ != write) return;
      // The peer has not taken the frame in time: the connection is dead, whatever it says.
      if (self->silent_) return self->abort_now();
      self->fail(fmt::format("write timed out after {} ms", self->settings_.write_timeout.count()),
                 asio::error::timed_out);
    });
    ws_.async_write(asio::buffer(out_.front().text),
                    [self](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    writing_ = false;
    write_timer_.cancel();
    if (!out_.empty()) {
      OutFrame done = std::move(out_.front());
      out_.pop_front();
      if (done.counted) {
        counted_bytes_ -= done.text.size();
        if (!ec && !silent_ && events_.on_written) events_.on_written(done.text.size());
      }
    }
    if (ec) {
      if (closing_) return abort_now();
      return fail("write failed", ec);
    }
    if (!out_.empty()) return write_next();
    if (closing_) close_ws();
  }

  void close_ws() {
    auto self = this->shared_from_this();
    ws_.async_close(websocket::close_code::normal,
                    [self](beast::error_code) { self->abort_now(); });
  }

  struct OutFrame {
    std::string text;
    bool counted = false;
  };

  websocket::stream<Next> ws_;
  tcp::resolver resolver_;
  asio::steady_timer write_timer_;
  ConnSettings settings_;
  ConnEvents events_;
  beast::flat_buffer buf_;
  std::deque<OutFrame> out_;
  std::size_t counted_bytes_ = 0;
  std::uint64_t write_serial_ = 0;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool silent_ = false;
};


using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Built in socketio_tls.cpp.
std::shared_ptr<Conn> make_tls_conn(asio::io_context& ioc, ssl::context& tls,
                                    ConnSettings settings, ConnEvents events);

}  // namespace sorvane::net::detail
