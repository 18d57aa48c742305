// Admission of phones to the capsule: claims and releases, roster reconciliation, the expiry
// rule and the watchdog thread on a virtual clock.
#include <gtest/gtest.h>

#include <thread>

#include "socket/admission.hpp"
#include "virtual_clock.hpp"

namespace sorvane::socket {
namespace {

using namespace std::chrono_literals;
using test::VirtualClock;
using util::Json;

class FakeRoster : public RosterOps {
 public:
  ReplaceAnswer roster_replace(const std::vector<std::string>& ids) override {
    ++calls;
    if (ids.empty() && keep_empty) return {true, ids_.size()};
    ids_ = ids;
    return {false, ids_.size()};
  }
  void clear_roster() override { ids_.clear(); }
  const std::vector<std::string>& ids() const { return ids_; }
  bool keep_empty = false;
  int calls = 0;

 private:
  std::vector<std::string> ids_;
};

class Admission : public ::testing::Test {
 protected:
  std::shared_ptr<VirtualClock> vclock = VirtualClock::create();
  std::shared_ptr<AdmissionState> state = std::make_shared<AdmissionState>(Channel::lan, vclock->clock());

  std::optional<CapsuleHolder> holder() { return state->lock()->holder; }
  Channel primary() { return primary_channel(*state->lock()); }
};

TEST_F(Admission, FirstPhoneHoldsAndOthersAreRefused) {
  EXPECT_TRUE(claim_capsule(*state, Channel::lan, "A").admitted);
  EXPECT_TRUE(claim_capsule(*state, Channel::lan, "A").admitted);  // again: nothing changes
  auto b = claim_capsule(*state, Channel::cloud, "B");
  EXPECT_FALSE(b.admitted);
  EXPECT_EQ(b.holder, (CapsuleHolder{"A", Channel::lan}));
  auto same_phone_other_channel = claim_capsule(*state, Channel::cloud, "A");
  EXPECT_FALSE(same_phone_other_channel.admitted);
  EXPECT_EQ(primary(), Channel::lan);

  release_capsule_if_held_by(*state, Channel::cloud, "A");  // other channel: no change
  EXPECT_EQ(holder(), (CapsuleHolder{"A", Channel::lan}));
  release_capsule_if_held_by(*state, Channel::lan, "A");
  EXPECT_FALSE(holder());

  EXPECT_TRUE(claim_capsule(*state, Channel::cloud, "B").admitted);
  EXPECT_EQ(primary(), Channel::cloud);
  EXPECT_FALSE(take_holder_if(*state, "A"));
  operator_free_capsule(*state, "B", true);
  EXPECT_FALSE(holder());
}

TEST_F(Admission, RosterReconciliation) {
  FakeRoster lan_roster, cloud_roster;
  HandlerContext lan{state, Channel::lan}, cloud{state, Channel::cloud};
  ASSERT_TRUE(claim_capsule(*state, Channel::lan, "A").admitted);

  // Not an array: nothing happens at all.
  reconcile_roster("pc:register", Json::parse(R"({"connectedMobiles":"A"})"), lan, lan_roster);
  EXPECT_EQ(lan_roster.calls, 0);

  // A cloud ack without the lan holder leaves it in place.
  reconcile_roster("pc:register", Json::parse(R"({"connectedMobiles":["B", "", 7]})"), cloud, cloud_roster);
  EXPECT_EQ(cloud_roster.ids(), std::vector<std::string>{"B"});
  EXPECT_EQ(holder(), (CapsuleHolder{"A", Channel::lan}));
  EXPECT_EQ(primary(), Channel::lan);  // the holder decides
  EXPECT_EQ(state->lock()->roster_channel, Channel::cloud);

  // Phones on both channels: no roster channel.
  reconcile_roster("pc:reconnect", Json::parse(R"({"connectedMobiles":["A"]})"), lan, lan_roster);
  EXPECT_EQ(state->lock()->roster_channel, std::nullopt);

  // An empty list right after a join is kept: holder and flags untouched.
  lan_roster.keep_empty = true;
  reconcile_roster("pc:register", Json::parse(R"({"connectedMobiles":[]})"), lan, lan_roster);
  EXPECT_EQ(lan_roster.ids(), std::vector<std::string>{"A"});
  EXPECT_TRUE(holder());
  EXPECT_TRUE(state->lock()->has_phones[channel_index(Channel::lan)]);

  // Later, the empty list counts: the holder on this channel is freed, the flag cleared.
  lan_roster.keep_empty = false;
  reconcile_roster("pc:register", Json::parse(R"({"connectedMobiles":[]})"), lan, lan_roster);
  EXPECT_TRUE(lan_roster.ids().empty());
  EXPECT_FALSE(holder());
  EXPECT_FALSE(state->lock()->has_phones[channel_index(Channel::lan)]);
  EXPECT_EQ(state->lock()->roster_channel, Channel::cloud);
  EXPECT_EQ(primary(), Channel::cloud);

  // A handler without admission only replaces its roster.
  FakeRoster alone;
  reconcile_roster("pc:register", Json::parse(R"({"connectedMobiles":["X"]})"), HandlerContext{nullptr, Channel::lan}, alone);
  EXPECT_EQ(alone.ids(), std::vector<std::string>{"X"});
  EXPECT_EQ(state->lock()->roster_channel, Channel::cloud);
}

TEST_F(Admission, ExpiryOfASilentHolder) {
  Instant t0 = vclock->now();
  ASSERT_TRUE(claim_capsule(*state, Channel::lan, "A").admitted);  // stamps lan connected at t0
  EXPECT_FALSE(take_expired_holder(*state, t0 + 31999ms));
  EXPECT_EQ(take_expired_holder(*state, t0 + 32s), (CapsuleHolder{"A", Channel::lan}));

  ASSERT_TRUE(claim_capsule(*state, Channel::lan, "A").admitted);
  stamp_liveness(*state, Channel::lan, t0 + 10s, false);
  EXPECT_FALSE(take_expired_holder(*state, t0 + 39999ms));
  EXPECT_TRUE(take_expired_holder(*state, t0 + 40s));

  // A stamp in the future counts as no time passed.
  ASSERT_TRUE(claim_capsule(*state, Channel::lan, "A").admitted);
  stamp_liveness(*state, Channel::lan, t0 + 1h, false);
  EXPECT_FALSE(take_expired_holder(*state, t0 + 50s));
}

TEST_F(Admission, HolderOnANeverStampedChannelCountsFromCreation) {
  Instant created = vclock->now();
  {
    auto f = state->lock();
    f->holder = CapsuleHolder{"A", Channel::cloud};
  }
  EXPECT_FALSE(take_expired_holder(*state, created + 29s));
  EXPECT_TRUE(take_expired_holder(*state, created + 30s));
}

TEST_F(Admission, PoisonedLockIsUsedAsItIs) {
  ASSERT_TRUE(claim_capsule(*state, Channel::cloud, "A").admitted);
  state->poison();
  EXPECT_EQ(primary(), Channel::cloud);
  EXPECT_FALSE(claim_capsule(*state, Channel::lan, "B").admitted);
}

TEST_F(Admission, WatchdogThreadFreesASilentHolderOnce) {
  ASSERT_TRUE(claim_capsule(*state, Channel::lan, "A").admitted);  // connected stamp at t0
  ASSERT_TRUE(start_admission_watchdog(state));
  EXPECT_FALSE(start_admission_watchdog(state));  // a second session build starts no thread
  ASSERT_TRUE(vclock->wait_for_sleepers(1));

  ASSERT_TRUE(vclock->advance_and_settle(31s));  // 29 s past the connected grace: still held
  EXPECT_TRUE(holder());
  ASSERT_TRUE(vclock->advance_and_settle(1s));
  EXPECT_FALSE(holder());

  // Once the state is gone the thread ends at its next wake-up.
  std::weak_ptr<AdmissionState> weak = state;
  state.reset();
  EXPECT_TRUE(weak.expired());
  vclock->advance(1s);
  EXPECT_TRUE(vclock->wait_for_sleepers(0));
  EXPECT_FALSE(vclock->wait_for_sleepers(1, 200ms));
}

}  // namespace
}  // namespace sorvane::socket
