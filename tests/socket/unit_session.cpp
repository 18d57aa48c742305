// The session's pure parts: the roster's join window, the closing gate in front of the handshake,
// what a register acknowledgement changes, the acknowledgement object, and where a Cloud Key may
// travel.
#include <gtest/gtest.h>

#include "platform/linux/data_protection_linux.hpp"
#include "socket/session.hpp"
#include "support/forensic_capture.hpp"
#include "support/test_env.hpp"
#include "virtual_clock.hpp"

namespace sorvane::socket {
namespace {

using namespace std::chrono_literals;
using testing::ForensicCapture;
using testing::TempDir;

// Two inserts of "a" leave one phone yet raise both epochs to 2, so the epochs count joins rather
// than phones. Removing "nobody" reports a count of 1 and leaves presence_epoch at 2, so removing
// an absent phone changes nothing.
TEST(Roster, JoinsLeavesAndTheJoinWindow) {
  auto vc = test::VirtualClock::create();
  Roster r(vc->clock());
  EXPECT_EQ(r.roster_insert("a"), 1u);
  EXPECT_EQ(r.roster_insert("a"), 1u);  // the same phone twice: one phone, two joins
  EXPECT_EQ(r.presence_epoch(), 2u);
  EXPECT_EQ(r.join_epoch(), 2u);
  auto gone = r.roster_remove("nobody");
  EXPECT_EQ(gone.count, 1u);
  EXPECT_EQ(r.presence_epoch(), 2u);

  // 1.5 s after the last join, an empty replacement is refused: the roster keeps its one phone and
  // reports kept.
  vc->advance(1500ms);
  auto kept = r.roster_replace({});
  EXPECT_TRUE(kept.kept);
  EXPECT_EQ(kept.count, 1u);
  // At 2.5 s after the last join the window has passed, so the same empty replacement empties the
  // roster and mobiles drops to 0.
  vc->advance(1000ms);
  auto emptied = r.roster_replace({});
  EXPECT_FALSE(emptied.kept);
  EXPECT_EQ(r.mobiles()->load(), 0u);

  r.roster_insert("b");
  auto replaced = r.roster_replace({"x", "y", "x"});  // a list always replaces
  EXPECT_FALSE(replaced.kept);
  // The duplicate "x" collapses, so three names give a count of 2.
  EXPECT_EQ(replaced.count, 2u);
  r.clear_roster();
  EXPECT_FALSE(r.roster_replace({}).kept);  // no join remembered after a clear
  // Three inserts ("a" twice, "b" once) give 3, so neither the list replacement nor the clear
  // raised join_epoch.
  EXPECT_EQ(r.join_epoch(), 3u);
}

// All states built here share one ChannelGenerations table, so a later state on the same channel
// outranks an earlier one. The protector keeps its keys under the temp dir with the secret service
// off, so credentials can be saved and read back inside the test.
struct GateFixture {
  std::shared_ptr<test::VirtualClock> vc = test::VirtualClock::create();
  std::shared_ptr<ChannelGenerations> generations = std::make_shared<ChannelGenerations>();
  TempDir tmp;
  std::unique_ptr<platform::DataProtector> protector = [&] {
    platform::LinuxDataProtectionOptions o;
    o.key_dir = tmp / "keys";
    o.use_secret_service = false;
    return platform::make_linux_data_protector(o);
  }();

  // Each call raises the channel's shared generation counter and stores the new value, so the
  // newest state on a channel always holds its highest generation. All states point at the same
  // credentials.bin in the temp dir.
  std::shared_ptr<SessionState> state(Channel channel) {
    auto creds = std::make_shared<CredentialsCell>(
        CredentialsRecord{Credentials{"Desk", "pc-1", {}, {}, {}}, tmp / "credentials.bin"});
    auto s = std::make_shared<SessionState>(RefusalHook{}, nullptr, creds,
                                            std::make_shared<Cell<PairingCode>>(), generations,
                                            channel, vc->clock(), protector.get());
    s->generation = ++(*generations)[channel_index(channel)];
    return s;
  }
  // Marks the state as closing and stamps closing_since with the virtual now; check_closing
  // measures its ten-second limit from this stamp.
  void latch(SessionState& s) {
    s.closing_latched = true;
    *s.closing_since.lock() = vc->now();
  }
};

TEST(ClosingGate, LanReleasesAfterTwoSuppressionsOrTenSeconds) {
  GateFixture f;
  auto s = f.state(Channel::lan);
  // Before the latch the gate lets the handshake through and counts no suppression.
  EXPECT_EQ(check_closing(*s, f.vc->now()), ClosingVerdict::Proceed);
  EXPECT_EQ(s->suppressed_handshakes, 0u);
  f.latch(*s);
  EXPECT_EQ(check_closing(*s, f.vc->now()), ClosingVerdict::Suppress);
  EXPECT_EQ(check_closing(*s, f.vc->now()), ClosingVerdict::Suppress);
  // The third check after the latch releases, once two suppressions have been counted.
  EXPECT_EQ(check_closing(*s, f.vc->now()), ClosingVerdict::Release);
  EXPECT_EQ(s->suppressed_handshakes, 2u);

  auto t = f.state(Channel::lan);  // a successor exists for `s` now
  // Creating t raised the lan generation past s's, so s is suppressed again even though its count
  // had already reached 2.
  EXPECT_EQ(check_closing(*s, f.vc->now()), ClosingVerdict::Suppress);
  f.latch(*t);
  f.vc->advance(10s);
  EXPECT_EQ(check_closing(*t, f.vc->now()), ClosingVerdict::Release);  // long closing, first try
}

TEST(ClosingGate, CloudWithoutRedialNeverEmits) {
  GateFixture f;
  auto s = f.state(Channel::cloud);
  f.latch(*s);
  f.vc->advance(20s);
  // Twenty seconds of closing do not release a cloud state; the gate keeps suppressing however
  // often it is asked.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(check_closing(*s, f.vc->now()), ClosingVerdict::Suppress);
  s->redial_pending = true;
  // Only a pending redial opens the cloud gate.
  EXPECT_EQ(check_closing(*s, f.vc->now()), ClosingVerdict::Release);
}

TEST(RegisterAck, WhatEachAcknowledgementChanges) {
  GateFixture f;
  ForensicCapture log;
  Roster roster(f.vc->clock());
  {
    // A code without a token: pairing and pcid change, the connection stays unconfirmed.
    auto s = f.state(Channel::lan);
    // A negative expires_in_ms leaves the pairing without an expiry. The nine-digit pcid is
    // accepted.
    util::Json ack{{"short_code", "111"}, {"expires_in_ms", -5}, {"pcid", "987654321"}};
    EXPECT_EQ(apply_register_ack(ack, *s, roster), RegisterAckOutcome::Unusable);
    EXPECT_EQ(s->pairing->lock()->short_code, "111");
    EXPECT_FALSE(s->pairing->lock()->expiry);
    EXPECT_EQ(*s->pcid.lock(), "987654321");
    EXPECT_FALSE(s->handshake_acked);
    EXPECT_TRUE(log.contains("pc:register ack carried NEITHER an error NOR a token"));
  }
  {
    // A numeric error next to a token is a registration; the token is saved.
    auto s = f.state(Channel::lan);
    // A numeric error does not count as a refusal when a token is present.
    util::Json ack{{"error", 5}, {"token", "t"}, {"pcid", "12345678"}};
    EXPECT_EQ(apply_register_ack(ack, *s, roster), RegisterAckOutcome::Registered);
    EXPECT_TRUE(s->handshake_acked);
    EXPECT_FALSE(*s->pcid.lock());  // eight digits are no pcid
    EXPECT_EQ(s->credentials->lock()->credentials.token, "t");
    // The token is written to disk in the background, so the test waits for pending saves before
    // reading the file.
    ASSERT_TRUE(wait_credentials_saves(10s));
    EXPECT_EQ(load_credentials(f.tmp / "credentials.bin", *f.protector)->token, "t");
    // Registering clears the short code that an earlier ack may have set.
    EXPECT_FALSE(s->pairing->lock()->short_code);
  }
  {
    // An empty error text is a refusal with an empty code; the token on disk stays.
    auto s = f.state(Channel::lan);
    // Starting from "unset" proves the hook actually ran and was passed an empty code.
    std::string refused_code = "unset";
    // Shares s's credentials and pairing cells but has its own refusal hook, so the refusal can be
    // observed.
    auto hooked = std::make_shared<SessionState>(
        [&](const std::string& code, RefusalAuthority) { refused_code = code; }, nullptr,
        s->credentials, s->pairing, f.generations, Channel::cloud, f.vc->clock(),
        f.protector.get());
    EXPECT_EQ(apply_register_ack(util::Json{{"error", ""}, {"token", "x"}}, *hooked, roster),
              RegisterAckOutcome::Refused);
    EXPECT_EQ(refused_code, "");
    EXPECT_TRUE(log.contains("[socket] pc:register refused:  (authority=IdentityHandshake)"));
    // The file still holds "t" from the previous block, so the refused ack's token "x" was not
    // saved.
    EXPECT_EQ(load_credentials(f.tmp / "credentials.bin", *f.protector)->token, "t");
  }
}

// The acknowledgement is the first argument, or that argument's first element when it is an array.
// No arguments, an empty array, or a binary payload give nothing.
TEST(AckObject, FirstArgumentOrItsFirstElement) {
  net::SocketIoPayload p;
  EXPECT_FALSE(ack_object(p));
  p.args = {util::Json::array()};
  EXPECT_FALSE(ack_object(p));
  p.args = {util::Json::array({util::Json{{"a", 1}}, 2})};
  EXPECT_EQ(ack_object(p), (util::Json{{"a", 1}}));
  p.args = {util::Json{{"b", 2}}};
  EXPECT_EQ(ack_object(p), (util::Json{{"b", 2}}));
  p.binary = true;
  EXPECT_FALSE(ack_object(p));
}

TEST(CloudKey, TravelsOnlyEncryptedOrToThisMachine) {
  struct Case {
    const char* url;
    bool remote_plain;
  } cases[] = {
      {"http://127.0.0.1:41879", false}, {"ws://127.9.0.1/", false},
      {"http://localhost:1", false},     {"http://[::1]:80/x", false},
      {"https://relay.example", false},  {"wss://10.0.0.1", false},
      {"http://10.0.0.1:41879", true},   {"ws://relay.example/", true},
      {"http://127.0.0.1.evil/", true},  {"http://user@127.0.0.1@evil:1", true},
      {"relay.example", true},
  };
  // Plain http/ws counts as safe only toward loopback (127.x, localhost, ::1). Any https/wss URL
  // is safe. Look-alike hosts, userinfo tricks and scheme-less text count as plain traffic to a
  // remote host.
  for (const auto& c : cases) EXPECT_EQ(plain_text_to_remote_host(c.url), c.remote_plain) << c.url;

  ConnectConfig config;
  config.server_url = "http://10.0.0.1:41879";
  config.jwt = "secret";
  config.credentials_file = "/nonexistent/credentials.bin";
  SessionEnv env;
  env.watch_foreground = false;
  // With a jwt and a plain http URL to a non-loopback host, build_client returns an error naming
  // the Cloud Key instead of a client.
  auto built = build_client(config, env);
  ASSERT_TRUE(built.is_err());
  EXPECT_NE(built.error().find("refusing to send the Cloud Key"), std::string::npos);
}

}  // namespace
}  // namespace sorvane::socket
