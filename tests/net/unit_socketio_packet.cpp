// The socket.io client's text forms: addresses, packets from the server (well formed and
// hostile), frames we send, and the reconnection back-off.
#include <gtest/gtest.h>

#include <string>

#include "net/socketio_packet.hpp"

namespace sorvane::net {
namespace {

using util::Json;

// Each row pins how one address becomes an endpoint: the scheme is matched without regard to case,
// and a missing port becomes 80 for plain schemes or 443 for secure ones. An empty path becomes
// /socket.io, and a trailing slash plus EIO=4&transport=websocket is always added. An existing
// query is kept before the added keys, the fragment is dropped, and IPv6 brackets are stripped
// from the host.
TEST(SocketIoUrl, AddressesMapToEndpoints) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3000", false, "127.0.0.1", "3000", "/socket.io/?EIO=4&transport=websocket"},
      {"http://127.0.0.1:3000/", false, "127.0.0.1", "3000", "/socket.io/?EIO=4&transport=websocket"},
      {"https://relay.example/", true, "relay.example", "443", "/socket.io/?EIO=4&transport=websocket"},
      {"ws://host/", false, "host", "80", "/socket.io/?EIO=4&transport=websocket"},
      {"WSS://host:8443/custom", true, "host", "8443", "/custom/?EIO=4&transport=websocket"},
      {"http://host/sio/?node=3#frag", false, "host", "80", "/sio/?node=3&EIO=4&transport=websocket"},
      {"http://[::1]:4000", false, "::1", "4000", "/socket.io/?EIO=4&transport=websocket"},
  };
  for (const auto& c : cases) {
    auto ep = parse_socketio_url(c.url);
    ASSERT_TRUE(ep) << c.url;
    EXPECT_EQ(ep.value(), (SocketIoEndpoint{c.tls, c.host, c.port, c.target})) << c.url;
  }
  // Refused forms: no scheme, an unsupported scheme, an empty host, user info, port 0 or above
  // 65535, a port with non-digits, and an unclosed IPv6 bracket.
  for (const char* bad : {"127.0.0.1:3000", "ftp://host/", "http://", "http://:80/",
                          "http://user:pw@host/", "http://host:0/", "http://host:65536/",
                          "http://host:12ab/", "http://[::1/"}) {
    EXPECT_FALSE(parse_socketio_url(bad)) << bad;
  }
}

TEST(SocketIoPacket, DecodesServerPackets) {
  // The first array element becomes the event name, and data keeps only the arguments after it.
  // With no digits between the type and the '[', id stays empty.
  auto ev = decode_sio_packet(R"(2["inject:request",{"text":"Hello, 世界"},7])");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev.value().type, SioType::Event);
  EXPECT_EQ(ev.value().event, "inject:request");
  EXPECT_EQ(ev.value().data, Json::parse(R"([{"text":"Hello, 世界"},7])"));
  EXPECT_FALSE(ev.value().id);

  // Digits between the type digit and the payload are the ack id, so "21[" gives id 1.
  auto with_id = decode_sio_packet(R"(21["sys:ping",{"t":1}])");
  ASSERT_TRUE(with_id);
  EXPECT_EQ(with_id.value().id, 1u);

  // An id of 0 must come back as a present zero, not as an absent id.
  auto ack = decode_sio_packet(R"(30[{"ok":true,"token":"tok-123"}])");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack.value().type, SioType::Ack);
  EXPECT_EQ(ack.value().id, 0u);
  EXPECT_EQ(ack.value().data[0]["token"], "tok-123");

  auto conn = decode_sio_packet(R"(0{"sid":"Eo1F"})");
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn.value().type, SioType::Connect);

  auto refused = decode_sio_packet(R"(4{"message":"rejected"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.value().type, SioType::ConnectError);

  // For binary types the digits before '-' are the attachment count, and only then come the
  // namespace and id.
  auto bin = decode_sio_packet(R"(51-["upload",{"_placeholder":true,"num":0}])");
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin.value().type, SioType::BinaryEvent);
  EXPECT_EQ(bin.value().attachments, 1u);
  EXPECT_EQ(bin.value().event, "upload");

  // "62-/,4[" gives 2 attachments, the default namespace "/" and id 4.
  auto bin_ack = decode_sio_packet(R"(62-/,4[{"_placeholder":true,"num":0}])");
  ASSERT_TRUE(bin_ack);
  EXPECT_EQ(bin_ack.value().attachments, 2u);
  EXPECT_EQ(bin_ack.value().id, 4u);

  // A namespace other than "/" is read up to the comma.
  auto other_nsp = decode_sio_packet(R"(2/admin,["x"])");
  ASSERT_TRUE(other_nsp);
  EXPECT_EQ(other_nsp.value().nsp, "/admin");

  auto disc = decode_sio_packet("1");
  ASSERT_TRUE(disc);
  EXPECT_EQ(disc.value().type, SioType::Disconnect);
}

TEST(SocketIoPacket, RefusesMalformedPacketsWithoutThrowing) {
  // 5000 open brackets must be refused by the decoder as input, not by a crash or an escaping
  // exception.
  std::string deep(5000, '[');
  // The "5x-" entry has a non-digit attachment count.
  const std::string bad[] = {
      "",                       // nothing
      "7",                      // unknown type
      "x[]",                    // not a type digit
      "2",                      // event without payload
      "2[",                     // cut JSON
      "2{}",                    // event payload not an array
      "2[]",                    // event without a name
      "2[1,2]",                 // event name not a string
      "3[1]",                   // ack without id
      "31{}",                   // ack payload not an array
      "399999999999999999999[]",  // id out of range
      "5[\"a\"]",               // binary without attachment count
      "5x-[\"a\"]",
      "0[1]",                   // connect payload not an object
      "2" + deep,               // nesting far too deep
      "2[\"a\",\"\xff\xfe\"]",  // invalid UTF-8 in a string
  };
  for (const auto& text : bad) {
    // Only the first 40 characters are printed, so the 5001-character nesting case does not flood
    // the failure output.
    EXPECT_FALSE(decode_sio_packet(text)) << text.substr(0, 40);
  }
}

TEST(SocketIoPacket, EngineOpenNeedsPingSettings) {
  auto ok = decode_engine_open(
      R"({"sid":"4Pdk","upgrades":[],"pingInterval":1500,"pingTimeout":3000,"maxPayload":1000000})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.value().ping_interval.count(), 1500);
  EXPECT_EQ(ok.value().ping_timeout.count(), 3000);
  EXPECT_EQ(ok.value().max_payload, 1000000u);
  // Rejected: empty text, a non-object, a missing pingTimeout, and a negative, string-typed or
  // zero pingInterval.
  for (const char* bad : {"", "[]", R"({"pingInterval":1500})",
                          R"({"pingInterval":-1,"pingTimeout":3000})",
                          R"({"pingInterval":"1500","pingTimeout":3000})",
                          R"({"pingInterval":0,"pingTimeout":3000})"}) {
    EXPECT_FALSE(decode_engine_open(bad)) << bad;
  }
}

TEST(SocketIoPacket, EncodesFramesWeSend) {
  // "4" is the engine message prefix and "0" the connect type; an auth object is appended as
  // compact JSON.
  EXPECT_EQ(encode_connect(std::nullopt), "40");
  EXPECT_EQ(encode_connect(Json{{"jwt", "eyJhbG.x.y"}}), R"(40{"jwt":"eyJhbG.x.y"})");
  Json body = {{"device_name", "spike-pc"}};
  // An ack id, including 0, is written as digits between "42" and the array, whose first element
  // is the event name.
  EXPECT_EQ(encode_event("pc:register", body, 0), R"(420["pc:register",{"device_name":"spike-pc"}])");
  EXPECT_EQ(encode_event("heartbeat", Json::object(), std::nullopt), R"(42["heartbeat",{}])");
  // Acks are "43" plus the id, with the reply wrapped in an array.
  EXPECT_EQ(encode_ack(12, Json{{"pong", true}}), R"(4312[{"pong":true}])");
  // A string with invalid UTF-8 is sent with replacement characters instead of failing.
  EXPECT_EQ(encode_event("e", Json("a\xff"), std::nullopt), "42[\"e\",\"a\xEF\xBF\xBD\"]");
}

TEST(SocketIoBackoff, DelaysDoubleAndStayWithinBounds) {
  using std::chrono::milliseconds;
  const milliseconds lo{1000}, hi{30000};
  // Without jitter: 1, 2, 4, 8, 16, then the cap.
  const long expect[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (unsigned n = 0; n < std::size(expect); ++n) {
    // With jitter 0.0 the random value has no effect: delay is lo·2^n capped at hi, so n=5 would
    // be 32000 and becomes 30000.
    EXPECT_EQ(reconnect_delay(n, lo, hi, 0.0, 0.5).count(), expect[n]) << n;
  }
  // Attempt counts up to 4000000000 must still give a delay within [lo, hi], whatever the jitter
  // draw.
  for (unsigned n : {0u, 1u, 3u, 10u, 100u, 4000000000u}) {
    for (double r : {0.0, 0.25, 0.5, 0.999}) {
      auto d = reconnect_delay(n, lo, hi, 0.5, r);
      EXPECT_GE(d, lo) << n << " " << r;
      EXPECT_LE(d, hi) << n << " " << r;
    }
  }
  // Jitter moves the delay both ways around the doubling.
  EXPECT_EQ(reconnect_delay(2, lo, hi, 0.5, 0.0).count(), 2000);
  // At n=2 the base is 4000; the expected values fit 4000·(1 + 0.5·(2r − 1)), so r=0 gives 2000
  // and r=0.999 gives 5996.
  EXPECT_EQ(reconnect_delay(2, lo, hi, 0.5, 0.999).count(), 5996);
}

}  // namespace
}  // namespace sorvane::net
