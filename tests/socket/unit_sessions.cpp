// The sessions registry: the primary channel table, slot choice, and the lookups with empty,
// occupied and poisoned registries.
#include <gtest/gtest.h>

#include "socket/sessions.hpp"
#include "virtual_clock.hpp"

namespace sorvane::socket {
namespace {

// Fixed answers, so registry lookups can be checked against known values. context_ is public so
// tests can compare cell pointers for identity.
class FakeSession : public SocketSession {
 public:
  // Each cell is a fresh shared_ptr, so an equal pointer in a returned context proves it came from
  // this session.
  FakeSession(Channel c, std::string name) : channel_(c), name_(std::move(name)) {
    context_.focus_lock = std::make_shared<FocusLockCell>();
    context_.speaking_deadline = std::make_shared<InstantCell>();
    context_.smoke_allowlist = std::make_shared<const SmokeAllowlist>(std::vector<std::string>{"xterm"});
  }
  Channel channel() const override { return channel_; }
  RequestContext request_context() const override { return context_; }
  // The name given to the constructor is what primary_device_name reports for this session.
  Credentials channel_status_snapshot() const override { return {name_, "pc-x", {}, {}, {}}; }
  std::size_t mobiles() const override { return 2; }
  bool handshake_acked() const override { return true; }
  std::optional<std::string> pairing_snapshot() const override { return "123456"; }
  std::optional<std::int64_t> current_pairing_code() const override { return 4500; }
  std::optional<std::string> current_pcid() const override { return "012345678"; }
  void close() override {}

  RequestContext context_;

 private:
  Channel channel_;
  std::string name_;
};

class Registry : public ::testing::Test {
 protected:
  std::shared_ptr<test::VirtualClock> vclock = test::VirtualClock::create();
  std::shared_ptr<Sessions> sessions = new_sessions(Channel::lan, vclock->clock());

  // Moves ownership into the registry slot and keeps a raw pointer, which stays valid only while
  // the slot holds the session, for identity checks.
  FakeSession* put(Channel c, std::string name) {
    auto s = std::make_unique<FakeSession>(c, std::move(name));
    FakeSession* raw = s.get();
    sessions->lock()->slot(c) = std::move(s);
    return raw;
  }
  // roster_channel is set only when exactly one channel has phones. Both or neither leave it
  // empty.
  void rosters(bool lan, bool cloud) {
    auto f = sessions->admission()->lock();
    f->has_phones = {lan, cloud};
    f->roster_channel = lan == cloud ? std::nullopt : std::optional<Channel>(lan ? Channel::lan : Channel::cloud);
  }
};

TEST_F(Registry, PrimaryChannelTable) {
  struct Case {
    std::optional<Channel> holder;
    bool lan_phones, cloud_phones;
    Channel want;
  };
  // A capsule holder decides the channel regardless of phones. Without a holder, cloud wins only
  // when cloud alone has phones; every other mix gives lan.
  const Case cases[] = {
      {std::nullopt, false, false, Channel::lan},
      {std::nullopt, true, true, Channel::lan},
      {std::nullopt, false, true, Channel::cloud},
      {std::nullopt, true, false, Channel::lan},
      {Channel::cloud, true, false, Channel::cloud},
      {Channel::lan, false, true, Channel::lan},
  };
  for (const auto& c : cases) {
    rosters(c.lan_phones, c.cloud_phones);
    {
      auto f = sessions->admission()->lock();
      f->holder.reset();
      if (c.holder) f->holder = CapsuleHolder{"A", *c.holder};
    }
    EXPECT_EQ(current_primary_channel(*sessions), c.want);
    EXPECT_EQ(is_primary_channel({sessions->admission(), c.want}), true);
    EXPECT_EQ(is_primary_channel({sessions->admission(), other_channel(c.want)}), false);
  }
  // With no admission state, every channel counts as primary.
  EXPECT_TRUE(is_primary_channel({nullptr, Channel::cloud}));
}

// With no sessions, each lookup returns the fallback it was given: no context, the given name, the
// given snapshot, or a null pick.
TEST_F(Registry, EmptyRegistryAnswersFallbacks) {
  EXPECT_FALSE(resident_session_context(*sessions));
  EXPECT_EQ(primary_device_name(*sessions, ""), "");
  PairingSnapshot fallback;
  EXPECT_EQ(pairing_code_snapshot(*sessions, Channel::lan, fallback), fallback);
  EXPECT_EQ(pick_session(*sessions->lock()), nullptr);
}

TEST_F(Registry, RequestWithoutChannelFallsBackToTheOtherSlot) {
  FakeSession* cloud = put(Channel::cloud, "Cloud name");
  // An occupied cloud slot does not make cloud primary, yet pick_session still falls back to it.
  EXPECT_EQ(current_primary_channel(*sessions), Channel::lan);
  EXPECT_EQ(pick_session(*sessions->lock()), cloud);
  auto ctx = resident_session_context(*sessions);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->focus_lock, cloud->context_.focus_lock);
  EXPECT_EQ(ctx->speaking_deadline, cloud->context_.speaking_deadline);
  EXPECT_EQ(**ctx->smoke_allowlist, std::vector<std::string>{"xterm"});
  EXPECT_EQ(primary_device_name(*sessions, "fb"), "Cloud name");

  // The named channel only: lan is empty, so its snapshot is the fallback.
  PairingSnapshot fallback;
  EXPECT_EQ(pairing_code_snapshot(*sessions, Channel::lan, fallback), fallback);
  // The cloud snapshot is assembled from the fake's answers: code 4500, pairing "123456", 2
  // mobiles, acked, and its pcid.
  EXPECT_EQ(pairing_code_snapshot(*sessions, Channel::cloud, fallback),
            (PairingSnapshot{4500, "123456", 2, true, "012345678"}));

  FakeSession* lan = put(Channel::lan, "Lan name");
  // Once the primary lan slot is filled, pick_session prefers it.
  EXPECT_EQ(pick_session(*sessions->lock()), lan);
  EXPECT_EQ(primary_device_name(*sessions, "fb"), "Lan name");
  rosters(false, true);
  // Phones only on cloud make cloud primary, so the pick follows even with lan occupied.
  EXPECT_EQ(pick_session(*sessions->lock()), cloud);
}

TEST_F(Registry, PoisonedRegistry) {
  put(Channel::lan, "Lan name");
  rosters(false, true);
  // After poisoning, lookups that lock the slots give their fallbacks, despite the lan session.
  sessions->poison();
  EXPECT_FALSE(resident_session_context(*sessions));
  EXPECT_EQ(primary_device_name(*sessions, "fb"), "fb");
  EXPECT_EQ(pairing_code_snapshot(*sessions, Channel::lan, PairingSnapshot{}), PairingSnapshot{});
  // The primary channel is read from the admission state, not the poisoned slots, so it still
  // answers cloud from the roster.
  EXPECT_EQ(current_primary_channel(*sessions), Channel::cloud);  // read through
}

}  // namespace
}  // namespace sorvane::socket
