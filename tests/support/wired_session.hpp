// A session whose socket.io client is connected to a test server, with the handshake state the
// device page's requests use (no handshake of its own runs). The peer tests put it in a
// `Sessions` slot. Any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/socketio_client.hpp"
#include "socket/session.hpp"
#include "socket/sessions.hpp"

namespace sorvane::testing {

class WiredSession final : public socket::SocketSession {
 public:
  WiredSession(socket::Channel channel, std::shared_ptr<net::SocketIoClient> client,
               std::shared_ptr<socket::SessionState> state)
      : channel_(channel), client_(std::move(client)), state_(std::move(state)) {}
  ~WiredSession() override { client_->disconnect(); }
  socket::Channel channel() const override { return channel_; }
  socket::RequestContext request_context() const override { return {}; }
  socket::Credentials channel_status_snapshot() const override {
    return state_->credentials->lock()->credentials;
  }
  std::size_t mobiles() const override { return 0; }
  bool handshake_acked() const override { return false; }
  bool socket_connected() const override { return client_->connected(); }
  std::optional<std::string> pairing_snapshot() const override { return state_->pairing->lock()->short_code; }
  std::optional<std::int64_t> current_pairing_code() const override {
    return socket::pairing_code_expires_in(*state_);
  }
  std::optional<std::string> current_pcid() const override { return std::nullopt; }
  std::optional<socket::SessionHandle> session_handle() const override {
    return socket::SessionHandle{client_, state_, state_->credentials, state_->pairing};
  }
  void close() override { client_->disconnect(); }

 private:
  socket::Channel channel_;
  std::shared_ptr<net::SocketIoClient> client_;
  std::shared_ptr<socket::SessionState> state_;
};

}  // namespace sorvane::testing
