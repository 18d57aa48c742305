// The text forms of the socket.io client: the dialled address, Engine.IO and socket.io packets
// as they travel in WebSocket text frames, and the reconnection back-off. Pure functions that
// never throw on outside input; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace sorvane::net {

// Where a client dials: host and port for TCP (and TLS host-name checks), the request target of
// the WebSocket handshake.
struct SocketIoEndpoint {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
  std::string target;  // path and query, ending in "EIO=4&transport=websocket"
  friend bool operator==(const SocketIoEndpoint&, const SocketIoEndpoint&) = default;
};

// Reads http(s):// or ws(s):// addresses; anything else is an error text.
util::Result<SocketIoEndpoint, std::string> parse_socketio_url(std::string_view url);

// Engine.IO packet types (the first character of a text frame).
enum class EngineType { Open = 0, Close = 1, Ping = 2, Pong = 3, Message = 4, Upgrade = 5, Noop = 6 };

// socket.io packet types (the character after the Engine.IO message type).
enum class SioType {
  Connect = 0,
  Disconnect = 1,
  Event = 2,
  Ack = 3,
  ConnectError = 4,
  BinaryEvent = 5,
  BinaryAck = 6,
};

struct SioPacket {
  SioType type = SioType::Event;
  std::string nsp = "/";
  std::optional<std::uint64_t> id;
  std::size_t attachments = 0;  // binary types only
  // Events: the event name, and the remaining arguments in `data` (an array). Acks: all
  // arguments in `data` (an array). Connect and connect error: the object (or null).
  std::string event;
  util::Json data;
};

// Decodes the socket.io part of an Engine.IO message (the text after the leading '4'). Errors
// name what was wrong, never the content.
util::Result<SioPacket, std::string> decode_sio_packet(std::string_view text);

// The Engine.IO open packet's settings (after the leading '0').
struct EngineOpen {
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{20000};
  std::size_t max_payload = 1'000'000;
};
util::Result<EngineOpen, std::string> decode_engine_open(std::string_view text);

// Whole Engine.IO text frames, ready to send.
std::string encode_connect(const std::optional<util::Json>& auth);  // "40" / "40{…}"
std::string encode_event(std::string_view event, const util::Json& arg,
                         std::optional<std::uint64_t> ack_id);  // "42[…]" / "42<id>[…]"
std::string encode_ack(std::uint64_t id, const util::Json& arg);  // "43<id>[…]"

// JSON text as sent: invalid UTF-8 in strings is replaced rather than refused.
std::string dump_json(const util::Json& value);

// Parses JSON without exceptions, refusing nesting deeper than `max_depth` (deep nesting would
// exhaust the stack of later copies and dumps).
std::optional<util::Json> parse_json_bounded(std::string_view text, std::size_t max_depth = 256);

// The delay before reconnection attempt `attempt` (0 for the first): min * 2^attempt, moved by
// up to `jitter` of itself either way as `random01` (in [0, 1)) says, then kept within
// [min, max].
std::chrono::milliseconds reconnect_delay(unsigned attempt, std::chrono::milliseconds min,
                                          std::chrono::milliseconds max, double jitter,
                                          double random01);

}  // namespace sorvane::net
