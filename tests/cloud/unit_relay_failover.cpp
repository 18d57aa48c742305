// The relay failover's own rules: the failed dials of a relay count toward its grace only within
// one outage, and the grace the running program gives a relay is the program's 15 s setting, in
// the wiring that `default_neighbours` builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "cloud/relay_failover.hpp"
#include "lib.hpp"
#include "platform/headless_shell.hpp"
#include "shell/context.hpp"
#include "socket/channel_dial.hpp"
#include "support/forensic_capture.hpp"
#include "support/test_env.hpp"

namespace sorvane::cloud {
namespace {

using namespace std::chrono_literals;

void wait_out(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

// A relay that failed in an outage that ended (the channel came up elsewhere, or nothing was
// dialled for longer than the gap) gets the whole grace again on its next failure; within one
// outage it is left out once the grace has passed.
TEST(RelayOutage, AFailureCountsTowardTheGraceOfItsOwnOutageOnly) {
  constexpr auto kGrace = 300ms;
  constexpr auto kGap = 3s;
  // No store: the retries that the failures schedule dial nothing.
  auto links = std::make_shared<CloudLinks>();
  links->relay_failover_after = kGrace;
  links->relay_outage_gap = kGap;
  const std::string x = "https://relay-x.test", y = "https://relay-y.test";
  auto left_out = [&] {
    auto u = unreachable_relays();
    return std::find(u.begin(), u.end(), x) != u.end();
  };
  struct Case {
    const char* name;
    std::function<void()> between;  // after the first failure at x
    bool unbroken;
  };
  const std::vector<Case> cases = {
      {"failing on", [&] { wait_out(kGrace); }, true},
      {"the channel connected elsewhere meanwhile",
       [&] {
         on_cloud_connect_outcome(links, y, true);
         wait_out(kGrace);
       },
       false},
      {"nothing failed there for longer than the gap", [&] { wait_out(kGap + 100ms); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ForensicCapture log;
    forget_relay_memory("a new case");
    on_cloud_connect_outcome(links, x, false);
    EXPECT_FALSE(left_out());
    c.between();
    on_cloud_connect_outcome(links, x + "/", false);
    EXPECT_EQ(left_out(), c.unbroken);
    if (c.unbroken) {
      EXPECT_TRUE(log.contains("[cloud] relay " + x + "/ out of reach for 300 ms — left out of the relay selection"));
      continue;
    }
    // The outage that began with that failure has a grace of its own.
    wait_out(kGrace);
    on_cloud_connect_outcome(links, x, false);
    EXPECT_TRUE(left_out());
  }
  forget_relay_memory("the test ended");
}

// The running program's wiring: a cloud session watched for a relay out of reach and the dials
// that keep failing at one relay are both given the program's own grace of 15 s, the
// dialer connects and keeps a cloud session only while its Cloud Key is the stored one, and a
// session dropped for that reason is followed by the cloud dial of the key stored in its place.
TEST(RelayFailoverWiring, TheProgramGivesARelayItsOwnFifteenSecondGrace) {
  testing::TempDir dir;
  testing::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
  testing::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  shell::Neighbours nb = default_neighbours();
  auto builder = platform::headless_shell_builder();
  builder.setup([&](const platform::AppHandle& app) {
    nb.manage_sessions(app);
    nb.manage_cloud_state(app);
    return util::ok();
  });
  auto built = std::move(builder).build(shell::make_context());
  ASSERT_TRUE(built.is_ok()) << built.error();
  auto app = built.value();
  auto dialer = app->try_state<socket::ChannelDialer>();
  auto links = app->try_state<CloudLinks>();
  ASSERT_TRUE(dialer && links);

  EXPECT_EQ(kRelayFailoverAfter, 15s);
  EXPECT_EQ(dialer->wiring().cloud_unreachable_after, kRelayFailoverAfter);
  EXPECT_EQ(links->relay_failover_after, kRelayFailoverAfter);
  EXPECT_EQ(links->relay_outage_gap, kRelayOutageGap);

  EXPECT_TRUE(dialer->wiring().cloud_session_outlived_key);
  const auto& key_current = dialer->wiring().cloud_key_current;
  ASSERT_TRUE(key_current);
  const std::string key = "aaa.bbb.ccc";
  links->state->update([&](CloudConfig& c) { c = CloudConfig{"https://cloud.test", key, std::nullopt}; });
  EXPECT_TRUE(key_current(key));
  EXPECT_FALSE(key_current(std::string("ddd.eee.fff")));
  EXPECT_FALSE(key_current(std::nullopt));
  links->state->update([&](CloudConfig& c) { c.auth_error = "AUTH_TOKEN_INVALID"; });
  EXPECT_FALSE(key_current(key));
  links->state->update([&](CloudConfig& c) {
    c.jwt.reset();
    c.auth_error.reset();
  });
  EXPECT_FALSE(key_current(key));
}

}  // namespace
}  // namespace sorvane::cloud
