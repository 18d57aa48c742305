// The TLS (wss://) instantiation of the socket.io client's WebSocket connection, kept apart from
// the plain one because each costs most of a file's compile time. I/O thread only.
#include "net/socketio_ws_conn.hpp"

namespace sorvane::net::detail {

std::shared_ptr<Conn> make_tls_conn(asio::io_context& ioc, ssl::context& tls,
                                    ConnSettings settings, ConnEvents events) {
  return std::make_shared<WsConn<TlsStream>>(ioc, &tls, std::move(settings), std::move(events));
}

}  // namespace sorvane::net::detail
