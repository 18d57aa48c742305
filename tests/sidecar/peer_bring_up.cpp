// One bring-up of the local server against the speech server fixture, run by the real driver
// with short limits: a clean run (resolving, then healthy; lan dialled; supervisor, LAN watch
// and child in place), the port taken by our own server (adopted), by a foreign Node server
// (cleared once), by a listener that is not Node (refused), a server that ends after its
// handshake or never turns healthy (failed, nothing left running), two bring-ups at once, the
// SORVANE_SERVER_URL bypass, the re-dial and the retry, and another user listening on the same
// port number at another loopback address (ours still adopted).
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "platform/processes.hpp"
#include "sidecar/adopt.hpp"
#include "sidecar/bring_up.hpp"
#include "sidecar/io.hpp"
#include "sidecar/local_http.hpp"
#include "sidecar/supervisor.hpp"
#include "sidecar_peers.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/x11_peers.hpp"

namespace sorvane::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_until;
using Texts = std::vector<std::string>;

// What the program around the bring-up was asked to do.
struct Recorder {
  std::mutex mu;
  Texts statuses;  // the status records as sent
  Texts dials;
  int emptied = 0;
  int cloud_dials = 0;
  bool lan_session = false;
  Texts get_statuses() {
    std::lock_guard lock(mu);
    return statuses;
  }
  Texts get_dials() {
    std::lock_guard lock(mu);
    return dials;
  }
};

std::string status(std::string_view phase, std::optional<std::string> endpoint, std::optional<std::string> detail) {
  return SidecarStatus{std::string(phase), std::move(endpoint), std::move(detail)}.to_json().dump();
}

struct Harness {
  TempDir dir;
  std::uint16_t port = peers::free_port();
  std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<SidecarState> state = std::make_shared<SidecarState>(port);
  LinksPtr links;

  explicit Harness(std::optional<std::string> server_url = std::nullopt) {
    // The script is found as "server.js" in its folder, the way an installed copy is.
    fs::create_directories(dir / "script");
    fs::create_symlink(peers::fixture_script(), dir / "script" / "server.js");
    auto l = std::make_shared<SidecarLinks>();
    l->state = state;
    auto rec_ = rec;
    l->emit_status = [rec_](const SidecarStatus& s) {
      std::lock_guard lock(rec_->mu);
      rec_->statuses.push_back(s.to_json().dump());
    };
    l->has_session = [rec_](socket::Channel c) {
      std::lock_guard lock(rec_->mu);
      return c == socket::Channel::lan && rec_->lan_session;
    };
    l->dial_lan = [rec_](const std::string& e) {
      std::lock_guard lock(rec_->mu);
      rec_->dials.push_back(e);
    };
    l->empty_lan_slot = [rec_] {
      std::lock_guard lock(rec_->mu);
      ++rec_->emptied;
    };
    l->start_cloud_dial = [rec_] {
      std::lock_guard lock(rec_->mu);
      ++rec_->cloud_dials;
    };
    SidecarLaunch launch;
    launch.candidates = {dir / "empty", dir / "script"};
    launch.node = peers::fake_runtime(dir / "bin", "node", "22.14.0").string();
    launch.data_dir = dir / "data";
    launch.db_path = dir / "data" / "sorvane.sqlite";
    launch.handshake_timeout = 8s;
    launch.health_timeout = 1s;
    l->launch = [launch] { return launch; };
    l->server_url = [server_url] { return server_url; };
    links = l;
  }
  ~Harness() {
    (void)wait_until([&] { return !state->bring_up_in_flight.load(); }, 30s);
    // A supervisor that wakes up finds the phase down (or, in a restart, a bring-up in flight).
    state->bring_up_in_flight.store(true);
    state->set_phase(phase::Failed{err::HealthFailed{}});
    state->stop_sidecar("test over");
    release_sidecar_job();
  }
  // Runs one bring-up as `bring_up_channels` does and waits for its end.
  SidecarPhase run() {
    bring_up_channels(links);
    EXPECT_TRUE(wait_until([&] { return !state->bring_up_in_flight.load(); }, 40s));
    return state->phase();
  }
};

std::optional<std::uint32_t> last_bound_pid(const Texts& entries) {
  std::optional<std::uint32_t> pid;
  for (const auto& e : entries) {
    constexpr std::string_view kHead = "[sidecar] job: pid=";
    if (e.starts_with(kHead)) pid = static_cast<std::uint32_t>(std::stoul(e.substr(kHead.size())));
  }
  return pid;
}

TEST(BringUp, ACleanRunIsHealthyDialsLanAndStartsTheSupervisorAndTheLanWatch) {
  Harness h;
  LogCapture log;
  EXPECT_EQ(h.run(), SidecarPhase(phase::Healthy{h.endpoint}));
  EXPECT_EQ(h.rec->get_statuses(),
            (Texts{status("resolving", std::nullopt, std::nullopt), status("healthy", h.endpoint, std::nullopt)}));
  EXPECT_EQ(h.rec->get_dials(), Texts{h.endpoint});
  EXPECT_EQ(h.rec->cloud_dials, 1);
  EXPECT_EQ(h.state->endpoint(), h.endpoint);
  EXPECT_TRUE(h.state->has_child());
  EXPECT_TRUE(h.state->supervisor_running.load());
  // The LAN watch asked the fixture for its address.
  std::string lan = "http://192.168.1.50:" + std::to_string(h.port);
  EXPECT_TRUE(wait_until([&] { return h.state->lan_endpoint() == lan; }, 60s));
  EXPECT_EQ(h.state->lan_candidates(), Texts{"192.168.1.50"});
  auto entries = log.entries();
  EXPECT_EQ(testing::count_containing(entries, "[channel] bring-up: LAN + cloud both resident"), 1u);
  EXPECT_EQ(testing::count_containing(entries, "[sidecar] bring-up: starting (resolve → spawn → handshake → health)"),
            1u);
  EXPECT_EQ(testing::count_containing(entries, "[sidecar] LAN pairing endpoint resolved: " + lan), 1u);
  EXPECT_EQ(testing::count_containing(entries, "bring-up FAILED"), 0u);
}

TEST(BringUp, WhoeverHoldsThePort) {
  struct Case {
    const char* name;
    std::optional<std::string> holder_mode;  // a fixture the test starts first; none: a raw socket
    SidecarPhase (*expected)(const Harness&);
    bool child_kept;
    const char* log_needle;
  };
  const Case cases[] = {
      {"our own server is adopted", "normal",
       [](const Harness& h) -> SidecarPhase { return phase::AdoptedExternal{h.endpoint}; }, false,
       "→ AdoptableSorvane"},
      {"a foreign Node server is cleared once", "foreign",
       [](const Harness& h) -> SidecarPhase { return phase::Healthy{h.endpoint}; }, true, "[KILL] clearing"},
      {"a listener that is not Node is refused", std::nullopt,
       [](const Harness& h) -> SidecarPhase {
         std::string name = platform::process_exe_name(static_cast<std::uint32_t>(::getpid())).value_or("?");
         return phase::Failed{err::ClearFailed{fmt::format(
             "refusing to kill pid={} name={} on :{} — not a recognisable Node process", ::getpid(), name, h.port)}};
       },
       false, "[KILL] REFUSED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::unique_ptr<peers::FixtureProcess> holder;
    std::unique_ptr<peers::RawServer> raw;
    if (c.holder_mode) {
      holder = std::make_unique<peers::FixtureProcess>(h.port, std::vector<std::pair<std::string, std::string>>{
                                                                   {"SORVANE_FIXTURE_MODE", *c.holder_mode}});
      ASSERT_TRUE(holder->ready());
    } else {
      raw = std::make_unique<peers::RawServer>([](int) {}, /*ipv6_wildcard=*/false, h.port);
    }
    LogCapture log;
    SidecarPhase expected = c.expected(h);
    EXPECT_EQ(debug_form(h.run()), debug_form(expected));
    EXPECT_EQ(h.state->has_child(), c.child_kept);
    EXPECT_GE(testing::count_containing(log.entries(), c.log_needle), 1u);
    auto statuses = h.rec->get_statuses();
    ASSERT_EQ(statuses.size(), 2u);
    if (auto up = up_endpoint(expected)) {
      EXPECT_EQ(statuses[1], sidecar_status_of(expected, std::nullopt).to_json().dump());
      EXPECT_EQ(h.rec->get_dials(), Texts{*up});
      EXPECT_TRUE(h.state->supervisor_running.load());
    } else {
      // The failure's text reaches the pages; the lan slot is emptied; nothing watches the port.
      EXPECT_EQ(statuses[1], status("failed", std::nullopt, display(std::get<phase::Failed>(expected).reason)));
      EXPECT_EQ(h.rec->emptied, 1);
      EXPECT_TRUE(h.rec->get_dials().empty());
      EXPECT_FALSE(h.state->supervisor_running.load());
      EXPECT_EQ(testing::count_containing(log.entries(), "[sidecar] bring-up FAILED: " + debug_form(expected)), 1u);
    }
    if (c.holder_mode && std::string(*c.holder_mode) == "foreign") {
      // The foreign server was the one killed, and the port is ours now.
      auto ended = holder->child().wait_for(2s);
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->signal, SIGKILL);
      EXPECT_EQ(testing::count_containing(log.entries(), "[KILL] clearing"), 1u);
    }
  }
}

TEST(BringUp, AServerThatDoesNotComeUpEndsFailedAndLeavesNoProcess) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    SidecarError error;
  };
  const Case cases[] = {
      {"ends after its handshake",
       {{"SORVANE_FIXTURE_MODE", "handshake-exit"}, {"SORVANE_FIXTURE_STDERR_HEX", "6279652066726f6d2069740a"}},
       err::ChildExited{0, "bye from it"}},
      {"never healthy",
       {{"SORVANE_FIXTURE_MODE", "health-503"}, {"SORVANE_FIXTURE_503_MS", "600000"}},
       err::HealthFailed{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    Harness h;
    LogCapture log;
    SidecarPhase expected = phase::Failed{c.error};
    EXPECT_EQ(h.run(), expected);
    EXPECT_EQ(h.rec->get_statuses().back(), status("failed", std::nullopt, display(c.error)));
    EXPECT_FALSE(h.state->has_child());
    EXPECT_EQ(h.rec->emptied, 1);
    auto pid = last_bound_pid(log.entries());
    ASSERT_TRUE(pid);
    EXPECT_TRUE(peers::wait_gone(*pid, 30s));
    EXPECT_EQ(testing::count_containing(log.entries(), "[sidecar] bring-up FAILED: " + debug_form(expected)), 1u);
  }
}

TEST(BringUp, TwoAtOnceRunOnceAndBothDialTheCloud) {
  Harness h;
  LogCapture log;
  bring_up_channels(h.links);
  bring_up_channels(h.links);
  ASSERT_TRUE(wait_until([&] { return !h.state->bring_up_in_flight.load(); }, 40s));
  EXPECT_EQ(h.state->phase(), SidecarPhase(phase::Healthy{h.endpoint}));
  auto entries = log.entries();
  EXPECT_EQ(testing::count_containing(entries, "[sidecar] bring-up SKIPPED — one is already in flight (D8 reentrancy "
                                               "guard); the in-flight run will emit its own terminal status"),
            1u);
  EXPECT_EQ(testing::count_containing(entries, "[sidecar] bring-up: starting"), 1u);
  EXPECT_EQ(h.rec->cloud_dials, 2);
  EXPECT_EQ(h.rec->get_statuses(),
            (Texts{status("resolving", std::nullopt, std::nullopt), status("resolving", std::nullopt, std::nullopt),
                   status("healthy", h.endpoint, std::nullopt)}));
}

TEST(BringUp, TheBypassRedialsAndRetries) {
  Harness h(std::string{});  // SORVANE_SERVER_URL set to an empty text
  LogCapture log;
  EXPECT_EQ(h.run(), SidecarPhase(phase::AdoptedExternal{""}));
  EXPECT_EQ(h.rec->get_statuses().back(), status("adopted_external", "", std::nullopt));
  EXPECT_EQ(h.rec->get_dials(), Texts{""});
  EXPECT_FALSE(h.state->has_child());
  EXPECT_FALSE(h.state->supervisor_running.load());
  EXPECT_EQ(testing::count_containing(log.entries(), "[sidecar] SORVANE_SERVER_URL set → dev mode, bypassing sidecar ()"),
            1u);

  // A session in place: nothing to do.
  h.rec->lan_session = true;
  ensure_dialed(h.links, socket::Channel::lan);
  EXPECT_EQ(h.rec->get_dials().size(), 1u);
  // Lost while up: dialled again at once, without a bring-up.
  h.rec->lan_session = false;
  ensure_dialed(h.links, socket::Channel::lan);
  EXPECT_EQ(h.rec->get_dials().size(), 2u);
  EXPECT_EQ(testing::count_containing(log.entries(), "[channel] lan has no session — dialing it"), 1u);
  ensure_dialed(h.links, socket::Channel::cloud);
  EXPECT_EQ(h.rec->cloud_dials, 2);
  // Lost while down: a whole bring-up, with a cloud dial.
  h.state->set_phase(phase::Failed{err::HealthFailed{}});
  ensure_dialed(h.links, socket::Channel::lan);
  ASSERT_TRUE(wait_until([&] { return !h.state->bring_up_in_flight.load(); }, 60s));
  EXPECT_EQ(h.rec->get_dials().size(), 3u);
  EXPECT_EQ(h.rec->cloud_dials, 3);

  // A retry answers "resolving" even when a bring-up in flight makes it skip its own.
  h.state->bring_up_in_flight.store(true);
  EXPECT_EQ(sidecar_retry(h.links, "retry text").to_json().dump(), status("resolving", std::nullopt, std::nullopt));
  EXPECT_EQ(testing::count_containing(log.entries(), "[sidecar] retry requested (device page)"), 1u);
  EXPECT_EQ(testing::count_containing(log.entries(), "[sidecar] bring-up SKIPPED"), 1u);
  h.state->bring_up_in_flight.store(false);
}

// A redial of the local endpoint, by ensure_dialed or by the lan session's own reconnection, first
// looks at who holds the port now: this user's listener (or none) is dialled, another user's is
// reported as the foreign-port state and never dialled.
TEST(BringUp, ARedialOfTheLocalEndpointTrustsOnlyThisUsersListener) {
  LogCapture log;
  Harness h;
  h.state->set_phase(phase::Healthy{h.endpoint});
  {
    peers::RawServer ours([](int) {}, false, h.port);
    ensure_dialed(h.links, socket::Channel::lan);
    EXPECT_EQ(h.rec->get_dials(), Texts{h.endpoint});
    EXPECT_EQ(refuse_foreign_redial(*h.links, h.endpoint), std::nullopt);
  }
  // Nothing listening: the attempt itself will tell.
  ensure_dialed(h.links, socket::Channel::lan);
  EXPECT_EQ(h.rec->get_dials().size(), 2u);

  auto foreign = std::make_shared<SidecarLinks>(*h.links);
  foreign->foreign_listener = [](std::uint16_t) -> std::optional<std::string> {
    return std::string("socket 127.0.0.1 belongs to uid 4242");
  };
  // Another address (the bypass server's) is not the local port's business.
  EXPECT_EQ(refuse_foreign_redial(*foreign, "http://10.0.0.5:41879"), std::nullopt);
  EXPECT_EQ(h.state->phase(), SidecarPhase(phase::Healthy{h.endpoint}));
  EXPECT_EQ(refuse_foreign_redial(*foreign, h.endpoint), "socket 127.0.0.1 belongs to uid 4242");
  SidecarPhase displaced = phase::Failed{err::PortOccupiedForeign{h.port}};
  EXPECT_EQ(h.state->phase(), displaced);
  h.state->set_phase(phase::Healthy{h.endpoint});
  ensure_dialed(foreign, socket::Channel::lan);
  EXPECT_EQ(h.rec->get_dials().size(), 2u) << "a foreign listener was dialled";
  EXPECT_EQ(h.state->phase(), displaced);
  auto statuses = h.rec->get_statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), status("failed", std::nullopt, display(err::PortOccupiedForeign{h.port})));
  EXPECT_EQ(testing::count_containing(log.entries(), "[sidecar] redial: REFUSED to trust the listener on :" +
                                                         std::to_string(h.port) + " — it is not this user's"),
            2u);
}

// Another local user may listen on the same port number at another loopback address: the dial
// to 127.0.0.1 never reaches it, so it says nothing about our server. Ours is adopted and keeps
// running, and neither the supervisor's check nor a redial calls it foreign.
TEST(BringUp, AnotherUsersListenerAtAnotherLoopbackAddressLeavesOursAdopted) {
  if (!peers::can_act_as_another_user()) GTEST_SKIP() << "needs root to act as another user";
  Harness h;
  peers::FixtureProcess ours(h.port);
  ASSERT_TRUE(ours.ready());
  peers::ForeignListener beside("127.0.0.2", h.port);
  auto ipv6_loopback = std::make_unique<peers::ForeignListener>("::1", h.port);
  ASSERT_TRUE(beside.ready());
  ASSERT_TRUE(ipv6_loopback->ready());
  auto others = platform::tcp_listeners(h.port);
  ASSERT_EQ(std::count_if(others.begin(), others.end(),
                          [](const auto& l) { return l.uid == peers::ForeignListener::kUid; }),
            2);

  LogCapture log;
  EXPECT_EQ(h.run(), SidecarPhase(phase::AdoptedExternal{h.endpoint}));
  EXPECT_EQ(h.rec->get_dials(), Texts{h.endpoint});
  EXPECT_EQ(listening_pid(h.state->host, h.port), ours.child().pid());
  EXPECT_EQ(foreign_local_listener(*h.links), std::nullopt);
  EXPECT_EQ(refuse_foreign_redial(*h.links, h.endpoint), std::nullopt);
  ensure_dialed(h.links, socket::Channel::lan);
  EXPECT_EQ(h.rec->get_dials().size(), 2u);
  EXPECT_EQ(h.state->phase(), SidecarPhase(phase::AdoptedExternal{h.endpoint}));
  EXPECT_FALSE(ours.child().try_wait()) << "our server was stopped";
  EXPECT_TRUE(http_get_local("127.0.0.1", h.port, "/api/health", 2s).is_ok());
  auto entries = log.entries();
  EXPECT_EQ(testing::count_containing(entries, "→ AdoptableSorvane"), 1u);
  EXPECT_EQ(testing::count_containing(entries, "REFUSED"), 0u);
  EXPECT_EQ(testing::count_containing(entries, "[KILL]"), 0u);
  EXPECT_TRUE(beside.requests().empty());
  EXPECT_TRUE(ipv6_loopback->requests().empty());

  // The IPv6 wildcard of a socket that takes IPv6 connections only is not reached either; one
  // that also takes IPv4 would be (it could not be bound beside ours).
  ipv6_loopback.reset();
  peers::ForeignListener ipv6_only("::", h.port, /*v6only=*/true);
  ASSERT_TRUE(ipv6_only.ready());
  EXPECT_EQ(foreign_local_listener(*h.links), std::nullopt);
  EXPECT_EQ(refuse_foreign_redial(*h.links, h.endpoint), std::nullopt);
  EXPECT_EQ(h.state->phase(), SidecarPhase(phase::AdoptedExternal{h.endpoint}));
}

}  // namespace
}  // namespace sorvane::sidecar
