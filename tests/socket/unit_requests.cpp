// Reading the device page's acknowledgements: the release rule with its forensic detail, and the
// sorting of refusal codes into account verdicts and plain refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "socket/requests.hpp"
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

}  // namespace
}  // namespace sorvane::socket
