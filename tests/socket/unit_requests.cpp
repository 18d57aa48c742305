// Reading the device page's acknowledgements: the release rule with its forensic detail, and the
// sorting of refusal codes into account verdicts and plain refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "socket/admission.hpp"
#include "socket/requests.hpp"
#include "socket/session_commands.hpp"
#include "support/forensic_capture.hpp"
#include "support/test_env.hpp"

namespace sorvane::socket {
namespace {

using Json = nlohmann::json;

// Wraps the given JSON values as the args of a payload whose binary flag keeps its default.
net::SocketIoPayload ack(std::vector<Json> args) {
  net::SocketIoPayload p;
  p.args = std::move(args);
  return p;
}

// With revoke set, confirming needs ok true plus either revoked as a positive integer-typed number
// or absent true: 0, 1.5, −1 and 2e0 all fail. Without revoke, ok true is enough. A top-level
// array is read through its first element only.
TEST(ReleaseAck, ConfirmationRuleAndDetail) {
  struct Case {
    const char* ack;
    bool revoke;
    bool ok;
    const char* detail;
  };
  // detail renders each of the four keys as Some(type(value)) or None; floats keep a decimal
  // point, e.g. 2e0 prints as Number(2.0).
  const Case cases[] = {
      {R"({"ok":true,"revoked":0,"absent":false})", true, false,
       "ok=Some(Bool(true)) revoked=Some(Number(0)) absent=Some(Bool(false)) released=None"},
      {R"({"ok":true,"revoked":2})", true, true, "ok=Some(Bool(true)) revoked=Some(Number(2)) absent=None released=None"},
      {R"({"ok":true,"revoked":1.5})", true, false,
       "ok=Some(Bool(true)) revoked=Some(Number(1.5)) absent=None released=None"},
      {R"({"ok":true,"absent":true})", true, true, "ok=Some(Bool(true)) revoked=None absent=Some(Bool(true)) released=None"},
      {R"({"ok":true,"revoked":-1,"absent":"true"})", true, false,
       "ok=Some(Bool(true)) revoked=Some(Number(-1)) absent=Some(String(\"true\")) released=None"},
      {R"({"ok":true,"revoked":2e0})", true, false,
       "ok=Some(Bool(true)) revoked=Some(Number(2.0)) absent=None released=None"},
      {R"({"ok":true,"released":null})", false, true, "ok=Some(Bool(true)) revoked=None absent=None released=Some(Null)"},
      {R"({"ok":true,"revoked":0})", false, true, "ok=Some(Bool(true)) revoked=Some(Number(0)) absent=None released=None"},
      {R"({"ok":"true"})", false, false, "ok=Some(String(\"true\")) revoked=None absent=None released=None"},
      {R"([{"ok":true}])", false, true, "ok=Some(Bool(true)) revoked=None absent=None released=None"},
      {R"([])", false, false, "ack=unreadable"},
      {R"([[{"ok":true}]])", false, false, "ok=None revoked=None absent=None released=None"},
      {R"(7)", false, false, "ok=None revoked=None absent=None released=None"},
  };
  for (const auto& c : cases) {
    auto r = parse_release_ack(ack({Json::parse(c.ack)}), c.revoke);
    EXPECT_EQ(r.ok, c.ok) << c.ack;
    EXPECT_EQ(r.detail, c.detail) << c.ack;
  }
  // No args at all counts as unreadable, while a binary payload is reported as non-text before any
  // parsing.
  EXPECT_EQ(parse_release_ack(ack({}), false).detail, "ack=unreadable");
  net::SocketIoPayload binary;
  binary.binary = true;
  EXPECT_EQ(parse_release_ack(binary, false).detail, "ack=non-text");
  // A string error is passed through even alongside ok false; a numeric error yields no error at
  // all.
  auto err = parse_release_ack(ack({Json{{"error", "AUTH_TOKEN_INVALID"}, {"ok", false}}}), false);
  EXPECT_EQ(err.error, "AUTH_TOKEN_INVALID");
  EXPECT_FALSE(parse_release_ack(ack({Json{{"error", 5}}}), false).error);
  // A 1 MB text in a key that is only rendered does not change the answer.
  auto big = parse_release_ack(ack({Json{{"ok", true}, {"released", std::string(1 << 20, 'x')}}}), false);
  EXPECT_TRUE(big.ok);
}

// Keeps only refusals, each as "request code authority"; the other handshake calls do nothing.
class RecordingOps final : public HandshakeOps {
 public:
  void clear_handshake_ack(std::string_view) override {}
  void mark_handshake_ack(std::string_view) override {}
  void report_refusal(std::string_view request, std::string_view code, RefusalAuthority authority) override {
    reported.push_back(std::string(request) + " " + std::string(code) + " " +
                       std::string(refusal_authority_name(authority)));
  }
  void store_pcid(const util::Json&) override {}
  std::vector<std::string> reported;
};

// Only the three codes in exact upper case with no trailing space are reported, each as
// DevicePageVerb. Any other code is only logged, and its text is kept as given, which is why the
// trailing space shows up as a double space in the log line. A missing code reports nothing.
TEST(ClassifyRefusal, OnlyTheExactVerdictCodesAreReported) {
  testing::ForensicCapture log;
  RecordingOps ops;
  for (const char* code : {"AUTH_TOKEN_EXPIRED", "AUTH_TOKEN_INVALID", "ACCOUNT_RESTRICTED", "auth_token_expired",
                           "AUTH_TOKEN_EXPIRED ", "NOPE"}) {
    classify_refusal(ops, "settings:list", std::string(code));
  }
  classify_refusal(ops, "settings:list", std::nullopt);
  EXPECT_EQ(ops.reported, (std::vector<std::string>{"settings:list AUTH_TOKEN_EXPIRED DevicePageVerb",
                                                    "settings:list AUTH_TOKEN_INVALID DevicePageVerb",
                                                    "settings:list ACCOUNT_RESTRICTED DevicePageVerb"}));
  EXPECT_TRUE(log.contains(
      "[socket] settings:list refused: AUTH_TOKEN_EXPIRED  (not an account verdict — reported, not acted on)"));
  EXPECT_TRUE(log.contains("[socket] settings:list refused: NOPE (not an account verdict — reported, not acted on)"));
}

// A single connected flag answers both handshake_acked and socket_connected; room is returned in
// the fifth credentials field.
class StatusSession final : public SocketSession {
 public:
  StatusSession(Channel c, std::optional<std::string> room, std::size_t mobiles, bool connected)
      : channel_(c), room_(std::move(room)), mobiles_(mobiles), connected_(connected) {}
  Channel channel() const override { return channel_; }
  RequestContext request_context() const override { return {}; }
  Credentials channel_status_snapshot() const override { return Credentials{"PC", "pc-1", {}, {}, room_}; }
  std::size_t mobiles() const override { return mobiles_; }
  bool handshake_acked() const override { return connected_; }
  bool socket_connected() const override { return connected_; }
  std::optional<std::string> pairing_snapshot() const override { return std::nullopt; }
  std::optional<std::int64_t> current_pairing_code() const override { return std::nullopt; }
  std::optional<std::string> current_pcid() const override { return std::nullopt; }
  void close() override {}

 private:
  Channel channel_;
  std::optional<std::string> room_;
  std::size_t mobiles_;
  bool connected_;
};

// No live session gives an empty array. With sessions present, the lan row comes before the cloud
// row; registered follows the handshake and connected follows the socket.
TEST(ConnectionSnapshot, RowsInKeyOrderForEachLiveSession) {
  auto sessions = new_sessions(Channel::lan);
  EXPECT_EQ(connection_snapshot(*sessions).dump(), "[]");
  // Cloud alone is not primary: lan is the default channel until a claim moves the capsule.
  sessions->lock()->cloud = std::make_unique<StatusSession>(Channel::cloud, std::nullopt, 0, true);
  // Only cloud: the default lan stays primary.
  EXPECT_EQ(connection_snapshot(*sessions).dump(),
            R"([{"connected":true,"registered":true,"room_uuid":null,"mobiles":0,"reason":"snapshot","channel":"cloud","primary":false}])");
  sessions->lock()->lan = std::make_unique<StatusSession>(Channel::lan, "room-1", 2, false);
  // Once the cloud claims the capsule for "m-1", its row is primary and the lan row is not.
  ASSERT_TRUE(claim_capsule(*sessions->admission(), Channel::cloud, "m-1").admitted);
  EXPECT_EQ(connection_snapshot(*sessions).dump(),
            R"([{"connected":false,"registered":false,"room_uuid":"room-1","mobiles":2,"reason":"snapshot","channel":"lan","primary":false},)"
            R"({"connected":true,"registered":true,"room_uuid":null,"mobiles":0,"reason":"snapshot","channel":"cloud","primary":true}])");
}

// A session with a pairing code, a pcid and a published roster.
class PairingSession final : public SocketSession {
 public:
  // Every accessor returns a fixed value, e.g. 59000 as the pairing code, which the view shows as
  // expires_in_ms.
  PairingSession(Channel c, std::string name, std::string code, std::string pcid)
      : channel_(c), name_(std::move(name)), code_(std::move(code)), pcid_(std::move(pcid)) {}
  Channel channel() const override { return channel_; }
  RequestContext request_context() const override { return {}; }
  Credentials channel_status_snapshot() const override { return Credentials{name_, "pc-1", {}, {}, {}}; }
  std::size_t mobiles() const override { return 1; }
  bool handshake_acked() const override { return true; }
  std::optional<std::string> pairing_snapshot() const override { return code_; }
  std::optional<std::int64_t> current_pairing_code() const override { return 59000; }
  std::optional<std::string> current_pcid() const override { return pcid_; }
  void close() override {}

 private:
  Channel channel_;
  std::string name_, code_, pcid_;
};

// The channel argument is matched as an exact lowercase name; anything else, or none, picks the
// default view, which is lan unless another channel holds the capsule.
TEST(PairingView, KeysInOrderForEachSessionLayout) {
  PairingSources src;
  src.lan_endpoint = "https://192.168.1.20:41879";
  src.lan_candidates = {"192.168.1.20", "10.0.0.4"};
  src.lan_tls_fp = "AB:CD";
  src.cloud_endpoint = "https://cloud.example";
  src.relay_node = "eu-1";
  src.machine_uid = "pc-0123456789abcdef";
  auto sessions = new_sessions(Channel::lan);
  auto view = [&](std::optional<std::string> channel) { return pairing_view(*sessions, channel, src).dump(); };

  // No session: the lan view with its fallbacks.
  const std::string lan_empty =
      R"({"short_code":null,"endpoint":"https://192.168.1.20:41879","pc_name":"","connected":false,"mobiles":0,)"
      R"("lan_candidates":["192.168.1.20","10.0.0.4"],"expires_in_ms":null,"machine_uid":"pc-0123456789abcdef",)"
      R"("lan_endpoint":"https://192.168.1.20:41879","lan_tls_fp":"AB:CD","pcid":null,"node":null,"channel":"lan"})";
  EXPECT_EQ(view(std::nullopt), lan_empty);
  EXPECT_EQ(view("LAN"), lan_empty);  // another letter case names no channel

  // Only lan: the cloud view has the cloud side's endpoint and node and the lan session's name.
  sessions->lock()->lan = std::make_unique<PairingSession>(Channel::lan, "Desk", "482913", "lan-pcid");
  // Without a cloud session the cloud view has null session fields, an empty candidate list and a
  // null fingerprint, yet takes pc_name from the lan session.
  EXPECT_EQ(view("cloud"),
            R"({"short_code":null,"endpoint":"https://cloud.example","pc_name":"Desk","connected":false,"mobiles":0,)"
            R"("lan_candidates":[],"expires_in_ms":null,"machine_uid":"pc-0123456789abcdef",)"
            R"("lan_endpoint":"https://192.168.1.20:41879","lan_tls_fp":null,"pcid":null,"node":"eu-1","channel":"cloud"})");
  // The lan view never shows a pcid.
  EXPECT_EQ(view("lan"),
            R"({"short_code":"482913","endpoint":"https://192.168.1.20:41879","pc_name":"Desk","connected":true,"mobiles":1,)"
            R"("lan_candidates":["192.168.1.20","10.0.0.4"],"expires_in_ms":59000,"machine_uid":"pc-0123456789abcdef",)"
            R"("lan_endpoint":"https://192.168.1.20:41879","lan_tls_fp":"AB:CD","pcid":null,"node":null,"channel":"lan"})");

  // Only cloud: without a channel the default lan stands, named after the cloud session.
  sessions->lock()->lan.reset();
  sessions->lock()->cloud = std::make_unique<PairingSession>(Channel::cloud, "Cloud PC", "777111", "900000001");
  // With the lan endpoint and machine uid unset, endpoint falls back to SORVANE_SERVER_URL,
  // lan_endpoint becomes an empty string and machine_uid becomes null.
  src.lan_endpoint.reset();
  src.machine_uid.reset();
  {
    // The variable is set only within this block, so later views use the cloud endpoint.
    testing::ScopedEnv url("SORVANE_SERVER_URL", "http://127.0.0.1:5055");
    EXPECT_EQ(view(std::nullopt),
              R"({"short_code":null,"endpoint":"http://127.0.0.1:5055","pc_name":"Cloud PC","connected":false,"mobiles":0,)"
              R"("lan_candidates":["192.168.1.20","10.0.0.4"],"expires_in_ms":null,"machine_uid":null,)"
              R"("lan_endpoint":"","lan_tls_fp":"AB:CD","pcid":null,"node":null,"channel":"lan"})");
  }
  // The cloud holding the capsule: the cloud view is the one shown without a channel.
  ASSERT_TRUE(claim_capsule(*sessions->admission(), Channel::cloud, "m-1").admitted);
  const std::string cloud_held =
      R"({"short_code":"777111","endpoint":"https://cloud.example","pc_name":"Cloud PC","connected":true,"mobiles":1,)"
      R"("lan_candidates":[],"expires_in_ms":59000,"machine_uid":null,)"
      R"("lan_endpoint":"","lan_tls_fp":null,"pcid":"900000001","node":"eu-1","channel":"cloud"})";
  EXPECT_EQ(view(std::nullopt), cloud_held);
  // "Cloud" is not lowercase, so like "LAN" it falls to the default, which after the claim is the
  // cloud view.
  EXPECT_EQ(view("Cloud"), cloud_held);
}

}  // namespace
}  // namespace sorvane::socket
