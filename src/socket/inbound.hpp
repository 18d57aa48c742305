// The inbound event handlers of a session: dictation (`inject:request`), the speech and audio
// signals that drive the capsule and the SPEAKING lock, the server notices forwarded to the
// pages, `auth:expired` and the liveness probe `sys:ping`. `register_inbound_handlers` puts them
// (with the handshake's open/close and the presence handlers) on a session's client.
//
// Handlers run on the client's dispatch thread, one at a time per session; both sessions' run at
// once. They hold shared references to the session's cells and take each cell's lock only to
// copy or set it; no lock is held while `run_inject` types.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/socketio_client.hpp"
#include "socket/session.hpp"
#include "util/json.hpp"

namespace sorvane::socket {

// The first JSON value of a text payload; null for a binary payload or one without values.
const util::Json* first_argument(const net::SocketIoPayload& payload);

// What every handler of one session shares.
struct HandlerCells {
  SessionCells cells;
  EmitHook emit_hook;
  HandlerContext context;  // admission and channel: the primary test
};

void forward_event(const HandlerCells& h, std::string_view page_event, const util::Json* first);
void forward_stt_activity(const HandlerCells& h, std::string_view page_event,
                          const util::Json* first);
void forward_stt_final(const HandlerCells& h, const util::Json* first);
void forward_history_event(const HandlerCells& h, std::string_view page_event,
                           std::string_view socket_event, const util::Json* first);
void on_audio_start(const HandlerCells& h, const util::Json* first);
void on_audio_stop(const HandlerCells& h, const util::Json* first);
void on_auth_expired(const HandlerCells& h, net::SocketIoClient& client);
void on_sys_ping(const util::Json* first, net::SocketIoClient& client);
void on_inject_request(const HandlerCells& h, const net::SocketIoPayload& payload,
                       net::SocketIoClient& client);

// The handler table, in its order, on a client not yet connected.
void register_inbound_handlers(net::SocketIoClient& client, const HandlerCells& h);

}  // namespace sorvane::socket
