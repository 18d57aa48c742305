// The supervisor against a health endpoint of the test (a raw loopback server answering what
// the test scripts, or nothing listening), on virtual time: the sleeps advance the state's clock
// and return at once, and a restart is a stand-in bring-up that comes back up (or ends the run).
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "sidecar/supervisor.hpp"
#include "sidecar_peers.hpp"
#include "support/log_capture.hpp"
#include "support/x11_peers.hpp"

namespace sorvane::sidecar {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::wait_until;
using Texts = std::vector<std::string>;

// What an ask gets: an HTTP status, 0 for a closed connection, -1 for no answer within the limit.
struct Script {
  std::mutex mu;
  std::deque<int> answers;
  int otherwise = 200;
  int next() {
    std::lock_guard lock(mu);
    if (answers.empty()) return otherwise;
    int a = answers.front();
    answers.pop_front();
    return a;
  }
  void set_otherwise(int a) {
    std::lock_guard lock(mu);
    otherwise = a;
  }
};

struct Rig {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<std::vector<int>> held_ = std::make_shared<std::vector<int>>();
  std::unique_ptr<peers::RawServer> server;
  std::shared_ptr<std::atomic<std::int64_t>> clock_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<SidecarState> state;
  std::shared_ptr<std::atomic<int>> restarts_run = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> sleeps = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<Texts> statuses = std::make_shared<Texts>();
  std::string endpoint;
  LinksPtr links;

  // `listening` false: nothing listens on the port (every ask fails to connect).
  // `on_restart` answers whether the stand-in bring-up comes back up.
  Rig(bool listening, std::function<bool(int)> on_restart, std::function<void(std::chrono::milliseconds, int)> on_sleep = {}) {
    std::uint16_t port = peers::free_port();
    if (listening) {
      auto s = script;
      auto held = held_;
      server = std::make_unique<peers::RawServer>([s, held](int fd) {
        (void)peers::read_request(fd);
        int a = s->next();
        if (a == -1) held->push_back(::dup(fd));  // kept open, never answered
        if (a <= 0) return;
        peers::send_all(fd, fmt::format("HTTP/1.1 {} X\r\nContent-Length: 4\r\nConnection: close\r\n\r\njunk", a));
      });
      port = server->port();
    }
    endpoint = "http://127.0.0.1:" + std::to_string(port);
    auto clock = clock_ms;
    state = std::make_shared<SidecarState>(port, [clock] {
      return SidecarState::Clock::time_point{} + std::chrono::milliseconds(clock->load());
    });
    state->set_phase(phase::Healthy{endpoint});
    auto l = std::make_shared<SidecarLinks>();
    l->state = state;
    l->supervisor.ask_limit = 300ms;
    auto n_sleeps = sleeps;
    l->sleep = [clock, n_sleeps, on_sleep](std::chrono::milliseconds d) {
      int n = ++*n_sleeps;
      if (on_sleep) on_sleep(d, n);
      clock->fetch_add(d.count());
      std::this_thread::sleep_for(1ms);
    };
    auto m = mu;
    auto st = statuses;
    l->emit_status = [m, st](const SidecarStatus& s) {
      std::lock_guard lock(*m);
      st->push_back(s.to_json().dump());
    };
    auto runs = restarts_run;
    std::string ep = endpoint;
    l->restart_bring_up = [runs, on_restart, ep](const LinksPtr& links) {
      bool up = on_restart(++*runs);
      links->state->set_phase(up ? SidecarPhase(phase::Healthy{ep}) : SidecarPhase(phase::Failed{err::HealthFailed{}}));
      links->state->bring_up_in_flight.store(false);
      if (up) spawn_supervisor(links);
    };
    links = l;
  }
  ~Rig() {
    state->bring_up_in_flight.store(true);
    state->set_phase(phase::Failed{err::HealthFailed{}});
    (void)wait_until([&] { return !state->supervisor_running.load(); }, 60s);
    server.reset();
    for (int fd : *held_) ::close(fd);
  }
  Texts supervisor_lines(const LogCapture& log) const {
    Texts out;
    for (const auto& e : log.entries()) {
      if (e.starts_with("[sidecar] supervisor:")) out.push_back(e.substr(10));
    }
    return out;
  }
};

std::string unanswered(int n) { return fmt::format("supervisor: /api/health unanswered ({}/3)", n); }
std::string gone(int seconds, int n, std::string said = "") {
  return fmt::format("supervisor: local server is GONE — waiting {}s before automatic restart {}/6 (never silent){}",
                     seconds, n, said);
}

TEST(Supervisor, OnlyA200CountsAsAnAnswerAndAnAnswerResetsTheMisses) {
  LogCapture log;
  Rig rig(true, [](int) { return false; });
  // 503, then 200 with a body that is no health report, two misses (a 503, a hang), a 200, then
  // three misses in a row (a closed connection among them).
  rig.script->answers = {503, 200, 503, -1, 200, 503, 0, 503};
  auto tail = std::make_shared<StderrTail>();
  tail->push("  last words  ");
  rig.state->store_stderr_tail(tail);
  spawn_supervisor(rig.links);
  ASSERT_TRUE(wait_until([&] { return rig.restarts_run->load() == 1; }, 60s));
  ASSERT_TRUE(wait_until([&] { return !rig.state->supervisor_running.load(); }, 60s));
  EXPECT_EQ(rig.supervisor_lines(log),
            (Texts{unanswered(1), unanswered(1), unanswered(2), unanswered(1), unanswered(2), unanswered(3),
                   gone(5, 1, " — it last said: last words")}));
  EXPECT_EQ(rig.state->restarts(), 1u);
  // The restart stopped nothing (no child), announced resolving, and left the outcome to the run.
  std::lock_guard lock(*rig.mu);
  EXPECT_EQ(*rig.statuses, Texts{R"({"phase":"resolving","endpoint":null,"detail":null})"});
}

TEST(Supervisor, BacksOffDoublingAndGivesUpAtTheSeventh) {
  LogCapture log;
  std::vector<std::int64_t> waits;
  std::mutex waits_mu;
  Rig rig(false, [](int) { return true; }, [&](std::chrono::milliseconds d, int) {
    std::lock_guard lock(waits_mu);
    if (d != 5s) waits.push_back(d.count() / 1000);
  });
  spawn_supervisor(rig.links);
  ASSERT_TRUE(wait_until([&] { return std::holds_alternative<phase::Failed>(rig.state->phase()); }, 30s));
  ASSERT_TRUE(wait_until([&] { return !rig.state->supervisor_running.load(); }, 60s));
  Texts expected;
  int seconds = 5;
  for (int n = 1; n <= 6; ++n, seconds *= 2) {
    for (int m = 1; m <= 3; ++m) expected.push_back(unanswered(m));
    expected.push_back(gone(seconds, n));
  }
  for (int m = 1; m <= 3; ++m) expected.push_back(unanswered(m));
  SidecarError gave_up = err::SupervisorGaveUp{6, std::nullopt};
  expected.push_back("supervisor: giving up after 6 consecutive automatic restarts with no stable recovery — " +
                     display(gave_up));
  EXPECT_EQ(rig.supervisor_lines(log), expected);
  EXPECT_EQ(rig.restarts_run->load(), 6);
  EXPECT_EQ(rig.state->phase(), SidecarPhase(phase::Failed{gave_up}));
  {
    std::lock_guard lock(waits_mu);
    // The back-offs of restarts 2 to 6 (the first is the same as a pause, 5 s); none before giving up.
    EXPECT_EQ(waits, (std::vector<std::int64_t>{10, 20, 40, 80, 160}));
  }
  std::lock_guard lock(*rig.mu);
  ASSERT_EQ(rig.statuses->size(), 7u);
  EXPECT_EQ(rig.statuses->back(),
            SidecarStatus({"failed", std::nullopt, display(gave_up)}).to_json().dump());
}

TEST(Supervisor, TwoMinutesUpForgetTheRestarts) {
  LogCapture log;
  std::shared_ptr<Script> script;
  Rig rig(true, [&script](int run) {
    script->set_otherwise(200);  // back up after the restart
    return run == 1;
  });
  script = rig.script;
  rig.script->set_otherwise(503);
  spawn_supervisor(rig.links);
  ASSERT_TRUE(wait_until([&] { return rig.restarts_run->load() == 1; }, 60s));
  // Healthy asks every 5 s of virtual time; 120 s after the restart the count is forgotten.
  ASSERT_TRUE(wait_until([&] { return rig.state->restarts() == 0; }, 60s));
  rig.script->set_otherwise(503);
  ASSERT_TRUE(wait_until([&] { return rig.restarts_run->load() == 2; }, 60s));
  auto lines = rig.supervisor_lines(log);
  EXPECT_EQ(testing::count_containing(lines, "before automatic restart 1/6"), 2u);
  EXPECT_EQ(testing::count_containing(lines, "before automatic restart 2/6"), 0u);
}

TEST(Supervisor, ARetryDuringTheBackOffTakesOverAndTheRestartIsSkipped) {
  LogCapture log;
  std::shared_ptr<SidecarState> state;
  // Sleeps: three pauses, then the back-off, during which a retry's bring-up starts.
  Rig rig(false, [](int) { return true; }, [&state](std::chrono::milliseconds, int n) {
    if (n == 4) state->bring_up_in_flight.store(true);
  });
  state = rig.state;
  spawn_supervisor(rig.links);
  ASSERT_TRUE(wait_until([&] { return testing::count_containing(log.entries(), "restart SKIPPED") == 1; }, 60s));
  ASSERT_TRUE(wait_until([&] { return !rig.state->supervisor_running.load(); }, 60s));
  EXPECT_EQ(rig.supervisor_lines(log).back(),
            "supervisor: restart SKIPPED — a bring-up is already in flight (D8 reentrancy guard); the in-flight run "
            "will emit its own terminal status");
  EXPECT_EQ(rig.restarts_run->load(), 0);
  EXPECT_EQ(rig.state->phase(), SidecarPhase(phase::Healthy{rig.endpoint}));

  // A supervisor finding the phase no longer up ends at its next tick without asking.
  rig.state->bring_up_in_flight.store(false);
  rig.state->set_phase(phase::Resolving{});
  int before = rig.sleeps->load();
  spawn_supervisor(rig.links);
  ASSERT_TRUE(wait_until([&] { return !rig.state->supervisor_running.load() && rig.sleeps->load() > before; }, 60s));
  EXPECT_EQ(testing::count_containing(log.entries(), "unanswered"), 3u);
}

// A retry that brings a new server up while the supervisor waits out its back-off: the phase was
// set meanwhile (to the same value in the end), so the old supervisor neither kills nor restarts
// the new server; it watches it.
TEST(Supervisor, AServerThatCameUpDuringTheBackOffIsWatchedNotRestarted) {
  LogCapture log;
  std::shared_ptr<SidecarState> state;
  std::shared_ptr<Script> script;
  std::string endpoint;
  Rig rig(true, [](int) { return true; }, [&](std::chrono::milliseconds, int n) {
    if (n != 4) return;  // the back-off, after three pauses
    state->set_phase(phase::Resolving{});
    state->set_phase(phase::Healthy{endpoint});
    script->set_otherwise(200);
  });
  state = rig.state;
  script = rig.script;
  endpoint = rig.endpoint;
  rig.script->answers = {503, 503, 503};
  rig.script->set_otherwise(503);
  spawn_supervisor(rig.links);
  ASSERT_TRUE(wait_until([&] { return testing::count_containing(log.entries(), "restart SKIPPED") == 1; }, 20s));
  // It goes on asking the new server.
  int after = rig.sleeps->load();
  ASSERT_TRUE(wait_until([&] { return rig.sleeps->load() >= after + 3; }, 20s));
  EXPECT_TRUE(rig.state->supervisor_running.load());
  EXPECT_EQ(rig.restarts_run->load(), 0);
  EXPECT_EQ(rig.state->phase(), SidecarPhase(phase::Healthy{rig.endpoint}));
  EXPECT_EQ(testing::count_containing(rig.supervisor_lines(log), "unanswered"), 3u);
  std::lock_guard lock(*rig.mu);
  EXPECT_TRUE(rig.statuses->empty()) << "the supervisor announced a restart";
}

// A listener that answers again after misses but is not this user's is never taken for our
// server: the foreign-port state is reported and the supervisor ends.
TEST(Supervisor, AForeignListenerAnsweringAfterAnOutageIsReportedNotTrusted) {
  LogCapture log;
  Rig rig(true, [](int) { return true; });
  rig.script->answers = {503, 200};
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto emptied = std::make_shared<std::atomic<int>>(0);
  auto links = std::make_shared<SidecarLinks>(*rig.links);
  links->foreign_listener = [asked](std::uint16_t) -> std::optional<std::string> {
    ++*asked;
    return std::string("socket 127.0.0.1 belongs to uid 4242");
  };
  links->empty_lan_slot = [emptied] { ++*emptied; };
  rig.links = links;
  spawn_supervisor(rig.links);
  ASSERT_TRUE(wait_until([&] { return !rig.state->supervisor_running.load() && asked->load() > 0; }, 20s));
  EXPECT_EQ(asked->load(), 1) << "asked only when the server answered after a miss";
  SidecarPhase foreign = phase::Failed{err::PortOccupiedForeign{rig.state->port}};
  EXPECT_EQ(rig.state->phase(), foreign);
  EXPECT_EQ(emptied->load(), 1);
  EXPECT_EQ(rig.restarts_run->load(), 0);
  EXPECT_EQ(testing::count_containing(log.entries(), "REFUSED to trust the listener on :" +
                                                         std::to_string(rig.state->port)),
            1u);
  std::lock_guard lock(*rig.mu);
  EXPECT_EQ(*rig.statuses, Texts{sidecar_status_of(foreign, std::nullopt).to_json().dump()});
}

// After a slow answer the supervisor looks at who holds the port: another user listening on the
// same port number at another loopback address is not who answers the dial, and our server is
// left running and watched.
TEST(Supervisor, AnotherUsersListenerAtAnotherLoopbackAddressIsNoReasonAfterASlowAnswer) {
  if (!peers::can_act_as_another_user()) GTEST_SKIP() << "needs root to act as another user";
  LogCapture log;
  Rig rig(true, [](int) { return true; });
  peers::ForeignListener beside("127.0.0.2", rig.state->port);
  ASSERT_TRUE(beside.ready());
  rig.script->answers = {-1, 200};  // the first ask outlasts its limit
  spawn_supervisor(rig.links);
  ASSERT_TRUE(wait_until([&] { return rig.sleeps->load() >= 4; }, 20s));
  EXPECT_TRUE(rig.state->supervisor_running.load());
  EXPECT_EQ(rig.state->phase(), SidecarPhase(phase::Healthy{rig.endpoint}));
  EXPECT_EQ(rig.supervisor_lines(log), Texts{unanswered(1)});
  EXPECT_EQ(testing::count_containing(log.entries(), "REFUSED"), 0u);
  EXPECT_EQ(rig.restarts_run->load(), 0);
  std::lock_guard lock(*rig.mu);
  EXPECT_TRUE(rig.statuses->empty());
}

}  // namespace
}  // namespace sorvane::sidecar
