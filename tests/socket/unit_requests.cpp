// Reading the device page's acknowledgements: the release rule with its forensic detail, and the
// sorting of refusal codes into account verdicts and plain refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "socket/admission.hpp"
#include "socket/requests.hpp"
#include "socket/session_commands.hpp"
#include "support/forensic_capture.hpp"

namespace sorvane::socket {
namespace {

using Json = nlohmann::json;

net::SocketIoPayload ack(std::vector<Json> args) {
  net::SocketIoPayload p;
  p.args = std::move(args);
  return p;
}

TEST(ReleaseAck, ConfirmationRuleAndDetail) {
  struct Case {
    const char* ack;
    bool revoke;
    bool ok;
    const char* detail;
  };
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
  EXPECT_EQ(parse_release_ack(ack({}), false).detail, "ack=unreadable");
  net::SocketIoPayload binary;
  binary.binary = true;
  EXPECT_EQ(parse_release_ack(binary, false).detail, "ack=non-text");
  auto err = parse_release_ack(ack({Json{{"error", "AUTH_TOKEN_INVALID"}, {"ok", false}}}), false);
  EXPECT_EQ(err.error, "AUTH_TOKEN_INVALID");
  EXPECT_FALSE(parse_release_ack(ack({Json{{"error", 5}}}), false).error);
  // A 1 MB text in a key that is only rendered does not change the answer.
  auto big = parse_release_ack(ack({Json{{"ok", true}, {"released", std::string(1 << 20, 'x')}}}), false);
  EXPECT_TRUE(big.ok);
}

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

TEST(ConnectionSnapshot, RowsInKeyOrderForEachLiveSession) {
  auto sessions = new_sessions(Channel::lan);
  EXPECT_EQ(connection_snapshot(*sessions).dump(), "[]");
  sessions->lock()->cloud = std::make_unique<StatusSession>(Channel::cloud, std::nullopt, 0, true);
  // Only cloud: the default lan stays primary.
  EXPECT_EQ(connection_snapshot(*sessions).dump(),
            R"([{"connected":true,"registered":true,"room_uuid":null,"mobiles":0,"reason":"snapshot","channel":"cloud","primary":false}])");
  sessions->lock()->lan = std::make_unique<StatusSession>(Channel::lan, "room-1", 2, false);
  ASSERT_TRUE(claim_capsule(*sessions->admission(), Channel::cloud, "m-1").admitted);
  EXPECT_EQ(connection_snapshot(*sessions).dump(),
            R"([{"connected":false,"registered":false,"room_uuid":"room-1","mobiles":2,"reason":"snapshot","channel":"lan","primary":false},)"
            R"({"connected":true,"registered":true,"room_uuid":null,"mobiles":0,"reason":"snapshot","channel":"cloud","primary":true}])");
}

}  // namespace
}  // namespace sorvane::socket
