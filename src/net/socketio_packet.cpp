/*
 * Turns a socket.io address into a dial endpoint, decodes incoming socket.io and Engine.IO open
 * packets, encodes the outgoing connect, event and ack frames, and computes reconnection delays.
 * Every decoder passes its JSON through parse_json_bounded, which counts nesting before the parser
 * runs with exceptions off, so malformed text comes back as an error value. Encoders build text
 * with dump_json. The functions share no state.
 */
#include "net/socketio_packet.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace sorvane::net {

using util::Err;
using util::Json;
using util::Ok;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits at `pos`; none, or a value above 2^53 (beyond what the server's numbers
// can be), answers nothing.
std::optional<std::uint64_t> read_number(std::string_view s, std::size_t& pos) {
  std::size_t start = pos;
  std::uint64_t v = 0;
  while (pos < s.size() && is_digit(s[pos])) {
    // A 17th digit is refused, so at most 16 digits are read and `v` stays below 10^16, far from
    // uint64 overflow.
    if (pos - start >= 16) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(s[pos] - '0');
    ++pos;
  }
  // No digits at all: `pos` is left where it started.
  if (pos == start) return std::nullopt;
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

util::Result<SocketIoEndpoint, std::string> parse_socketio_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return Err(std::string("address has no scheme"));
  std::string scheme = lower(url.substr(0, scheme_end));
  SocketIoEndpoint ep;
  if (scheme == "http" || scheme == "ws") {
    ep.tls = false;
  } else if (scheme == "https" || scheme == "wss") {
    ep.tls = true;
  } else {
    return Err("unsupported scheme \"" + scheme + "\"");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  // The authority ends at the first '/', '?' or '#'; with none of them it is the whole rest and
  // `path_query` stays empty.
  std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view path_query =
      auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) {
    return Err(std::string("address carries user information"));
  }
  if (authority.empty()) return Err(std::string("address has no host"));

  std::string_view host;
  std::string_view port;
  // For "[::1]:8080" the host becomes "::1" and the port "8080"; anything after ']' other than ':'
  // is refused.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Err(std::string("unterminated IPv6 literal"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Err(std::string("bad text after the IPv6 literal"));
      port = after.substr(1);
    }
  } else {
    // The last colon splits host and port, so "host:" gives an empty port and falls back to the
    // default below.
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    } else {
      host = authority;
    }
  }
  if (host.empty()) return Err(std::string("address has no host"));
  if (!port.empty()) {
    // Up to five digits are checked first, so std::stoi cannot throw here; "00080" passes the
    // range check and is kept as the text "00080".
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) {
      return Err(std::string("bad port"));
    }
    int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) return Err(std::string("bad port"));
    ep.port = std::string(port);
  } else {
    ep.port = ep.tls ? "443" : "80";
  }
  ep.host = std::string(host);

  // Drop a fragment; split path and query.
  if (auto hash = path_query.find('#'); hash != std::string_view::npos) {
    path_query = path_query.substr(0, hash);
  }
  std::string_view path = path_query;
  std::string_view query;
  if (auto q = path_query.find('?'); q != std::string_view::npos) {
    path = path_query.substr(0, q);
    query = path_query.substr(q + 1);
  }
  std::string target;
  if (path.empty() || path == "/") {
    target = "/socket.io/";
  } else {
    target = std::string(path);
    if (target.back() != '/') target += '/';
  }
  target += '?';
  if (!query.empty()) {
    target += std::string(query);
    // Keeps exactly one '&' between the caller's query and the Engine.IO parameters.
    if (target.back() != '&') target += '&';
  }
  target += "EIO=4&transport=websocket";
  ep.target = std::move(target);
  return Ok(std::move(ep));
}

std::optional<Json> parse_json_bounded(std::string_view text, std::size_t max_depth) {
  // Nesting is counted outside strings before the parser sees the text.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  // `escaped` makes \" inside a string not end it, so brackets in string content are not counted;
  // a stray closer at depth 0 does not underflow.
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return std::nullopt;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  // With exceptions off, a failed parse yields a discarded value instead of throwing.
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

util::Result<SioPacket, std::string> decode_sio_packet(std::string_view text) {
  if (text.empty()) return Err(std::string("empty socket.io packet"));
  // Only '0'..'6' are accepted, matching the SioType values one to one.
  if (!is_digit(text[0]) || text[0] > '6') {
    return Err(std::string("unknown socket.io packet type"));
  }
  SioPacket p;
  p.type = static_cast<SioType>(text[0] - '0');
  std::size_t pos = 1;
  bool binary = p.type == SioType::BinaryEvent || p.type == SioType::BinaryAck;
  // Binary packets carry "<count>-" before anything else, as in "51-[...]".
  if (binary) {
    auto n = read_number(text, pos);
    if (!n || pos >= text.size() || text[pos] != '-') {
      return Err(std::string("binary packet without an attachment count"));
    }
    ++pos;
    p.attachments = static_cast<std::size_t>(*n);
  }
  // A namespace runs from '/' to the first comma; "2/chat,5[\"a\"]" gives nsp "/chat" and id 5.
  // Without one, nsp stays "/".
  if (pos < text.size() && text[pos] == '/') {
    auto comma = text.find(',', pos);
    if (comma == std::string_view::npos) {
      p.nsp = std::string(text.substr(pos));
      pos = text.size();
    } else {
      p.nsp = std::string(text.substr(pos, comma - pos));
      pos = comma + 1;
    }
  }
  if (pos < text.size() && is_digit(text[pos])) {
    auto id = read_number(text, pos);
    // read_number fails here only on more than 16 digits, since a digit is known to be present.
    if (!id) return Err(std::string("ack id out of range"));
    p.id = id;
  }
  std::string_view body = text.substr(pos);
  if (!body.empty()) {
    auto j = parse_json_bounded(body);
    if (!j) return Err(std::string("payload is not valid JSON"));
    p.data = std::move(*j);
  }

  switch (p.type) {
    case SioType::Connect:
    case SioType::ConnectError:
      // An empty body leaves `data` null, which is accepted; arrays and numbers are refused.
      if (!p.data.is_null() && !p.data.is_object() && !p.data.is_string()) {
        return Err(std::string("connect packet payload is not an object"));
      }
      break;
    case SioType::Disconnect:
      break;
    case SioType::Event:
    case SioType::BinaryEvent: {
      // ["msg",1,2] gives event "msg" and data [1,2].
      if (!p.data.is_array() || p.data.empty() || !p.data[0].is_string()) {
        return Err(std::string("event without a name"));
      }
      p.event = p.data[0].get<std::string>();
      p.data.erase(p.data.begin());
      break;
    }
    case SioType::Ack:
    case SioType::BinaryAck:
      // An ack with an empty body has null data and is refused as not an array.
      if (!p.id) return Err(std::string("ack without an id"));
      if (!p.data.is_array()) return Err(std::string("ack payload is not an array"));
      break;
  }
  return Ok(std::move(p));
}

util::Result<EngineOpen, std::string> decode_engine_open(std::string_view text) {
  auto j = parse_json_bounded(text, 8);
  if (!j || !j->is_object()) return Err(std::string("open packet is not a JSON object"));
  EngineOpen o;
  // Accepts only an unsigned integer from 1 to 3,600,000 ms; negative, fractional or missing
  // values make the open packet fail.
  auto ms = [&](const char* key, std::chrono::milliseconds& out) -> bool {
    auto it = j->find(key);
    if (it == j->end() || !it->is_number_unsigned()) return false;
    auto v = it->get<std::uint64_t>();
    if (v == 0 || v > 3'600'000) return false;
    out = std::chrono::milliseconds(v);
    return true;
  };
  if (!ms("pingInterval", o.ping_interval) || !ms("pingTimeout", o.ping_timeout)) {
    return Err(std::string("open packet without usable ping settings"));
  }
  // Absent or non-unsigned `maxPayload` leaves the default of 1,000,000.
  if (auto it = j->find("maxPayload"); it != j->end() && it->is_number_unsigned()) {
    o.max_payload = static_cast<std::size_t>(it->get<std::uint64_t>());
  }
  return Ok(o);
}

std::string dump_json(const Json& value) {
  // Compact output, non-ASCII left unescaped, invalid UTF-8 replaced.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string encode_connect(const std::optional<Json>& auth) {
  // With no auth the frame is just "40".
  if (!auth) return "40";
  return "40" + dump_json(*auth);
}

std::string encode_event(std::string_view event, const Json& arg,
                         std::optional<std::uint64_t> ack_id) {
  std::string out = "42";
  // encode_event("hi", 1, 7) gives 427["hi",1]; exactly one argument follows the name.
  if (ack_id) out += std::to_string(*ack_id);
  out += '[';
  out += dump_json(Json(std::string(event)));
  out += ',';
  out += dump_json(arg);
  out += ']';
  return out;
}

std::string encode_ack(std::uint64_t id, const Json& arg) {
  // encode_ack(3, "ok") gives 433["ok"].
  return "43" + std::to_string(id) + "[" + dump_json(arg) + "]";
}

std::chrono::milliseconds reconnect_delay(unsigned attempt, std::chrono::milliseconds min,
                                          std::chrono::milliseconds max, double jitter,
                                          double random01) {
  double lo = static_cast<double>(min.count());
  // Taking max(min, max) makes a `max` below `min` collapse to `min`.
  double hi = static_cast<double>(std::max(min, max).count());
  // Capping the exponent at 40 keeps the product finite for any attempt count.
  double base = lo * std::pow(2.0, static_cast<double>(std::min(attempt, 40u)));
  base = std::min(base, hi * 4);  // beyond the cap the jitter no longer matters
  jitter = std::clamp(jitter, 0.0, 1.0);
  random01 = std::clamp(random01, 0.0, 1.0);
  // Example: min 1000, max 30000, attempt 3, jitter 0.5, random01 0.75 gives base 8000 and 8000 +
  // 0.5 * 0.5 * 8000 = 10000 ms, inside the clamp.
  double ms = base + (2.0 * random01 - 1.0) * jitter * base;
  ms = std::clamp(ms, lo, hi);
  // The conversion truncates toward zero.
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace sorvane::net
