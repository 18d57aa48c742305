// The LAN watch against the speech server fixture, with short pauses: the first search (a
// malformed fingerprint refused once, a loopback primary not taken), the endpoint, candidates
// and fingerprint once the answer is usable, one CHANGED line when the address changes, and the
// threads of an older generation ending when a newer watch starts.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "sidecar/lan_watch.hpp"
#include "sidecar_peers.hpp"
#include "support/log_capture.hpp"
#include "support/x11_peers.hpp"

namespace sorvane::sidecar {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::wait_until;
using Texts = std::vector<std::string>;

// Which threads are still pausing: the ids of the callers since the last `reset`. Once the test
// is over, the watches are parked for good.
struct Sleepers {
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::atomic<bool> parked{false};
  void reset() {
    std::lock_guard lock(mu);
    ids.clear();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return ids.size();
  }
  // Whether, within the limit, a whole window passes in which one thread alone pauses: a loop
  // that did not end would keep showing up (it pauses every 100 ms at most).
  bool settle_to_one(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      if (count() == 1) return true;
    }
    return false;
  }
};

std::function<void(std::chrono::milliseconds)> sleeper(const std::shared_ptr<Sleepers>& s) {
  return [s](std::chrono::milliseconds d) {
    {
      std::lock_guard lock(s->mu);
      s->ids.insert(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(s->parked ? std::chrono::milliseconds(24h) : d);
  };
}

LanWatchTimings quick() {
  LanWatchTimings t;
  t.ask_limit = 1s;
  t.poll_pause = 50ms;
  t.check_every = 100ms;
  return t;
}

TEST(LanWatch, FindsTheEndpointOnceUsableAndLogsOneChange) {
  std::uint16_t port = peers::free_port();
  peers::FixtureProcess server(
      port, {{"SORVANE_FIXTURE_NETWORK",
              R"({"primary":"127.0.0.1","lan_ipv4":["127.0.0.1","","10.0.0.2","192.168.1.50"],"lan_tls_fp":"AB:CD"})"}});
  ASSERT_TRUE(server.ready());
  SidecarState state(port);
  auto sleepers = std::make_shared<Sleepers>();
  LogCapture log;
  spawn_lan_watch(state, quick(), sleeper(sleepers));
  std::string p = std::to_string(port);

  // The loopback primary is not taken; the poll tries again and refuses the fingerprint once.
  ASSERT_TRUE(wait_until([&] { return state.lan_candidates() == Texts{"10.0.0.2", "192.168.1.50"}; }, 60s));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(state.lan_endpoint_known());
  EXPECT_EQ(state.lan_tls_fp(), std::nullopt);
  EXPECT_EQ(testing::count_containing(log.entries(), "[sidecar] REFUSED a malformed LAN TLS fingerprint from "
                                                     "/api/network (5 chars) — the pairing QR carries no fp="),
            1u);

  // A valid fingerprint is taken on a later try, still without an address (each try asks
  // again, so the body changes in two steps).
  ASSERT_NE(peers::post_local(port, "/fixture/network", R"({"primary":"169.254.1.1","lan_tls_fp":"fp_1-OK"})")
                .find("200"),
            std::string::npos);
  ASSERT_TRUE(wait_until([&] { return state.lan_tls_fp() == "fp_1-OK"; }, 60s));
  EXPECT_FALSE(state.lan_endpoint_known());
  ASSERT_NE(peers::post_local(port, "/fixture/network", R"({"primary":"192.168.1.50","lan_ipv4":[]})").find("200"),
            std::string::npos);
  ASSERT_TRUE(wait_until([&] { return state.lan_endpoint_known(); }, 60s));
  EXPECT_EQ(state.lan_endpoint(), "http://192.168.1.50:" + p);
  // No candidate array, then an empty one: the earlier list stays.
  EXPECT_EQ(state.lan_candidates(), (Texts{"10.0.0.2", "192.168.1.50"}));
  EXPECT_TRUE(log.wait_for("[sidecar] LAN TLS fingerprint read: fp_1-OK", 30s));
  EXPECT_TRUE(log.wait_for("[sidecar] LAN pairing endpoint resolved: http://192.168.1.50:" + p, 30s));

  // The address moves: one CHANGED line, however many checks follow.
  ASSERT_NE(peers::post_local(port, "/fixture/network", R"({"primary":"10.0.0.7"})").find("200"), std::string::npos);
  ASSERT_TRUE(log.wait_for("[sidecar] LAN pairing endpoint CHANGED (DHCP?): now http://10.0.0.7:" + p, 60s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(state.lan_endpoint(), "http://10.0.0.7:" + p);
  EXPECT_EQ(testing::count_containing(log.entries(), "CHANGED"), 1u);
  EXPECT_EQ(testing::count_containing(log.entries(), "REFUSED"), 1u);

  // A newer watch (the endpoint is known: a check loop) takes over; the old loop ends.
  spawn_lan_watch(state, quick(), sleeper(sleepers));
  EXPECT_TRUE(sleepers->settle_to_one(10s));
  sleepers->parked = true;
}

TEST(LanWatch, AnOlderPollStopsWhenANewerWatchStarts) {
  SidecarState state(peers::free_port());  // nothing answers: both would poll on
  auto sleepers = std::make_shared<Sleepers>();
  spawn_lan_watch(state, quick(), sleeper(sleepers));
  std::uint64_t first = lan_watch_generation();
  ASSERT_TRUE(wait_until([&] { return sleepers->count() == 1; }, 30s));
  spawn_lan_watch(state, quick(), sleeper(sleepers));
  EXPECT_EQ(lan_watch_generation(), first + 1);
  EXPECT_TRUE(sleepers->settle_to_one(10s));
  sleepers->parked = true;
}

}  // namespace
}  // namespace sorvane::sidecar
