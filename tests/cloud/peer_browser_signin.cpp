// Browser sign-in with real sockets: the loopback listener served by hand-written browser
// requests (a favicon first, a wrong state, an idle connection, a request split across
// segments, a flood of idle connections, huge and garbled queries, a cancel), and the whole
// attempt against the HTTPS cloud fixture's exchange: begin, the callback, the exchange, poll
// and cloud.bin; refused and unusable exchange answers, the service down, a second begin, and a
// cancel during a slow exchange. The commands are also driven through the program's router.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include "bridge/router.hpp"
#include "cloud/browser_signin.hpp"
#include "cloud/signin_listener.hpp"
#include "lib.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "support/forensic_capture.hpp"
#include "support/node_peer.hpp"
#include "support/sim_shell.hpp"
#include "support/test_env.hpp"
#include "support/test_tls.hpp"
#include "support/x11_peers.hpp"

namespace sorvane::cloud {
namespace {

using namespace std::chrono_literals;
using testing::NodePeer;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhY2N0LTkifQ.c2lnbmF0dXJl";

// A connected TCP socket to 127.0.0.1:port, or -1 when the connection is refused.
int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the listener writes until it closes the connection.
std::string read_to_end(int fd, std::chrono::milliseconds timeout = 10s) {
  std::string out;
  char buf[4096];
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// One browser request in `parts` written with a pause between them; the whole answer.
std::string request(std::uint16_t port, std::vector<std::string> parts, std::chrono::milliseconds pause = 0ms) {
  int fd = dial(port);
  if (fd < 0) return "REFUSED";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    send_all(fd, parts[i]);
  }
  return read_to_end(fd);
}

std::string get(std::uint16_t port, const std::string& target) {
  return request(port, {"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n"});
}

bool refuses(std::uint16_t port) {
  int fd = dial(port);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

// True once nothing waits in the accept queue of the listening socket on 127.0.0.1:port: for a
// listening socket the kernel's rx_queue column counts the connections not yet accepted.
bool accept_queue_empty(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues;
    row >> slot >> local >> remote >> state >> queues;
    if (state != "0A" || local.size() < 5) continue;
    if (std::stoul(local.substr(local.size() - 4), nullptr, 16) != port) continue;
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
  }
  return false;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

PageCopy copy() {
  return PageCopy{"en", "Signed in", "You can close this tab.", "Sign-in failed", "Go back and try again.",
                  "Close", "Console", "You may close this tab now.", "https://console.example.test"};
}

// The listener loop on a thread of its own, with a fresh expectation.
struct Served {
  std::uint16_t port = 0;
  SignInExpectation expectation;
  std::atomic<bool> cancel{false};
  std::future<ServeOutcome> outcome;
  SignInPages pages = render_signin_pages(copy());

  explicit Served(std::uint64_t window_ms = 900000, std::uint64_t started_ms = wall_millis(),
                  std::chrono::milliseconds read_timeout = 1500ms) {
    auto opened = open_loopback_listener();
    auto& l = std::get<OpenedListener>(opened);
    port = l.port;
    expectation = {"0123456789abcdef0123456789abcdef", started_ms, window_ms, false};
    outcome = std::async(std::launch::async, [this, listener = std::move(l.listener), read_timeout]() mutable {
      return serve_signin_callback(std::move(listener), expectation, cancel, pages, 60ms, read_timeout);
    });
  }
  std::string callback(const std::string& query) { return get(port, "/cb?" + query); }
  ServeOutcome result() {
    EXPECT_EQ(outcome.wait_for(10s), std::future_status::ready);
    return outcome.get();
  }
};

TEST(SignInListener, FaviconGets404ThenTheCallbackGets200AndTheValue) {
  testing::ForensicCapture log;
  Served s;
  std::string favicon = get(s.port, "/favicon.ico");
  EXPECT_EQ(status_line(favicon), "HTTP/1.1 404 Not Found");
  EXPECT_NE(favicon.find("Content-Security-Policy: " + std::string(kBasePolicy) + "\r\n"), std::string::npos);
  EXPECT_NE(favicon.find(s.pages.fail_page), std::string::npos);
  for (std::string odd : {"POST /cb?state=x&t=y HTTP/1.1\r\n\r\n", "GET /cb\r\n\r\n", "\r\n\r\n", "\xff\xfe garbage\n"}) {
    EXPECT_EQ(status_line(request(s.port, {odd})), "HTTP/1.1 404 Not Found") << odd;
  }
  std::string ok = s.callback("state=" + s.expectation.state + "&t=one%2Dtime");
  EXPECT_EQ(ok, write_http_response("200 OK", s.pages.ok_page));
  auto out = s.result();
  ASSERT_TRUE(std::holds_alternative<std::string>(out));
  EXPECT_EQ(std::get<std::string>(out), "one-time");
  EXPECT_TRUE(refuses(s.port));
  EXPECT_FALSE(log.contains("callback refused"));
}

TEST(SignInListener, AWrongStateGets400AndClosesTheListener) {
  testing::ForensicCapture log;
  Served s;
  std::string refused = s.callback("state=" + std::string(32, 'f') + "&t=x");
  EXPECT_EQ(status_line(refused), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(refused.find(s.pages.fail_page), std::string::npos);
  auto out = s.result();
  ASSERT_TRUE(std::holds_alternative<SignInError>(out));
  EXPECT_EQ(std::get<SignInError>(out), SignInError::STATE_MISMATCH);
  EXPECT_TRUE(log.contains("[cloud] browser sign-in: callback refused (STATE_MISMATCH)"));
  EXPECT_TRUE(refuses(s.port));
}

TEST(SignInListener, HugeAndGarbledQueriesAreJudgedByTheirFirst2048Bytes) {
  // A right callback whose request runs far past the limit: the line's first 2048 bytes hold no
  // second space, so it is no callback and the attempt keeps waiting.
  Served s;
  std::string huge = "GET /cb?state=" + s.expectation.state + "&t=" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n";
  EXPECT_EQ(status_line(request(s.port, {huge})), "HTTP/1.1 404 Not Found");
  // A garbled state fails the attempt like any wrong one.
  EXPECT_EQ(status_line(s.callback("state=%zz%%%C3%28" + std::string(20, '%') + "&t=x")), "HTTP/1.1 400 Bad Request");
  auto out = s.result();
  ASSERT_TRUE(std::holds_alternative<SignInError>(out));
  EXPECT_EQ(std::get<SignInError>(out), SignInError::STATE_MISMATCH);
}

TEST(SignInListener, ARequestSplitAcrossSegmentsIsJudgedWhole) {
  Served s;
  std::string line = "GET /cb?state=" + s.expectation.state + "&t=split HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string answer = request(s.port, {line.substr(0, 10), line.substr(10, 20), line.substr(30)}, 50ms);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  auto out = s.result();
  ASSERT_TRUE(std::holds_alternative<std::string>(out));
  EXPECT_EQ(std::get<std::string>(out), "split");
}

TEST(SignInListener, IdleConnectionsOnlyDelayTheCallback) {
  Served s;
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(dial(s.port));  // a small flood that never speaks
  auto start = Clock::now();
  std::string ok = s.callback("state=" + s.expectation.state + "&t=late");
  EXPECT_EQ(status_line(ok), "HTTP/1.1 200 OK");
  EXPECT_GE(Clock::now() - start, 1400ms * 3);  // each idle connection held the loop for its read time
  auto out = s.result();
  ASSERT_TRUE(std::holds_alternative<std::string>(out));
  for (int fd : idle) EXPECT_EQ(read_to_end(fd, 2s), "");  // dropped without an answer
}

TEST(SignInListener, CancelIsNoticedWithinAPollPeriodAndTheWindowEnds) {
  Served s;
  std::this_thread::sleep_for(150ms);
  auto start = Clock::now();
  s.cancel = true;
  ASSERT_EQ(s.outcome.wait_for(30s), std::future_status::ready);
  // One 60 ms poll; the bound leaves a loaded machine its scheduling delays and still fails a loop
  // that sleeps for seconds between looks.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(std::holds_alternative<Cancelled>(s.outcome.get()));
  EXPECT_TRUE(refuses(s.port));

  testing::ForensicCapture log;
  Served ended(200);
  auto out = ended.result();
  ASSERT_TRUE(std::holds_alternative<SignInError>(out));
  EXPECT_EQ(std::get<SignInError>(out), SignInError::TIMEOUT);
  EXPECT_TRUE(log.contains("[cloud] browser sign-in: window closed with no callback"));
  EXPECT_TRUE(refuses(ended.port));
}

TEST(SignInListener, ACallbackAfterCancelGets400) {
  testing::ForensicCapture log;
  // A read time far beyond any scheduling delay, so the connection is still being read when the
  // request comes.
  Served s(900000, wall_millis(), 60s);
  int fd = dial(s.port);
  ASSERT_GE(fd, 0);
  // Once accepted, the loop is reading this connection.
  const auto deadline = Clock::now() + 60s;
  while (!accept_queue_empty(s.port) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(accept_queue_empty(s.port));
  s.cancel = true;
  send_all(fd, "GET /cb?state=" + s.expectation.state + "&t=x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(read_to_end(fd)), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(std::holds_alternative<Cancelled>(s.result()));
  EXPECT_TRUE(log.contains("[cloud] browser sign-in: callback arrived after cancel, refused"));
}

// The whole attempt against the HTTPS fixture's exchange.
class BrowserSignInPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testing::TempDir();
    certs = new testing::TestCertificates(testing::make_test_certificates(dir->path(), "IP:127.0.0.1"));
  }
  static void TearDownTestSuite() {
    delete certs;
    delete dir;
  }
  void SetUp() override {
    platform::LinuxDataProtectionOptions o;
    o.key_dir = tmp / "keys";
    o.use_secret_service = false;
    protector = platform::make_linux_data_protector(o);
    auto l = std::make_shared<CloudLinks>();
    l->state = new_cloud_state(tmp / "cloud.bin", protector.get());
    l->ca_file = certs->ca_cert;
    l->emit_to_pages = [this](const std::string& event, const util::Json& payload) {
      std::lock_guard lock(mu);
      if (event == kCloudStateEvent) cloud_events.push_back(payload);
    };
    l->ensure_dialed = [this](socket::Channel) { ++dials; };
    links = l;
  }
  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(fx.port()); }
  SignInTimings timings() const {
    SignInTimings t;
    t.read_timeout = 1500ms;
    t.exchange_timeout = 10000ms;  // a 10 MiB answer over TLS fits in it on a loaded machine
    return t;
  }
  SignInStart begin(const std::string& ep) {
    auto r = cloud_browser_signin_begin(links, state, ep, copy(), timings());
    EXPECT_TRUE(r.is_ok()) << (r.is_err() ? r.error() : "");
    return r.is_ok() ? r.value() : SignInStart{};
  }
  std::string callback(const SignInStart& s, const std::string& t = "nonce-1") {
    return get(s.port, "/cb?t=" + t + "&state=" + s.state);
  }
  // Waits until the phase leaves waiting and exchanging.
  SignInPhase settled(std::chrono::milliseconds timeout = 60s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto p = state->phase();
      if (!std::holds_alternative<signin::Waiting>(p) && !std::holds_alternative<signin::Exchanging>(p)) return p;
      std::this_thread::sleep_for(20ms);
    }
    return state->phase();
  }
  void exchange_answers(int status, const Json& body, int delay_ms = 0) {
    Json c = {{"method", "POST"}, {"path", "/api/auth/qr-exchange"}, {"status", status}, {"delay_ms", delay_ms}};
    if (body.is_string()) c["body"] = body; else c["json"] = body;
    ASSERT_TRUE(fx.command("route", c));
  }
  std::size_t exchanges() const {
    return fx.count([](const Json& j) { return j.value("path", "") == "/api/auth/qr-exchange"; });
  }
  CloudConfig stored() const { return load_cloud_config(tmp / "cloud.bin", *protector); }

  static testing::TempDir* dir;
  static testing::TestCertificates* certs;
  NodePeer fx{"cloud-server.js", {"--cert", certs->server_cert.string(), "--key", certs->server_key.string(), "--nodes", "0"}};
  testing::TempDir tmp;
  testing::ForensicCapture log;
  std::unique_ptr<platform::DataProtector> protector;
  std::shared_ptr<CloudLinks> links;
  std::shared_ptr<SignInState> state = std::make_shared<SignInState>();
  std::mutex mu;
  std::vector<util::Json> cloud_events;
  std::atomic<int> dials{0};
};
testing::TempDir* BrowserSignInPeer::dir = nullptr;
testing::TestCertificates* BrowserSignInPeer::certs = nullptr;

TEST_F(BrowserSignInPeer, CallbackExchangeAndTheKeyStoredInCloudBin) {
  exchange_answers(201, Json{{"token", kToken}, {"extra", true}});
  std::string ep = "  " + endpoint() + "//";
  SignInStart s = begin(ep);
  EXPECT_EQ(s.window_ms, 900000u);
  EXPECT_EQ(serialize_signin_poll(state->phase()).dump(), R"({"phase":"waiting","cloud":null,"reason":null})");
  EXPECT_TRUE(log.contains("[cloud] browser sign-in: listening on 127.0.0.1:" + std::to_string(s.port)));
  EXPECT_EQ(status_line(callback(s, "n%2D1")), "HTTP/1.1 200 OK");
  auto phase = settled();
  ASSERT_TRUE(std::holds_alternative<signin::Done>(phase)) << sign_in_phase_text(phase);
  const CloudStatus& done = std::get<signin::Done>(phase).cloud;
  EXPECT_EQ(done.endpoint, endpoint());
  EXPECT_TRUE(done.key_set);
  EXPECT_EQ(done.subject, "acct-9");
  EXPECT_EQ(stored(), (CloudConfig{endpoint(), kToken, std::nullopt}));
  EXPECT_TRUE(log.contains("[cloud] browser sign-in: completed, Cloud Key stored"));
  EXPECT_EQ(dials.load(), 1);
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(cloud_events.empty());
    EXPECT_EQ(cloud_events.back()["key_set"], true);
  }
  auto ex = fx.wait_for([](const Json& j) { return j.value("path", "") == "/api/auth/qr-exchange"; }, 30s);
  ASSERT_TRUE(ex);
  EXPECT_EQ((*ex)["method"], "POST");
  EXPECT_EQ((*ex)["body"], R"({"nonce":"n-1"})");
  EXPECT_EQ((*ex)["auth"], nullptr);
  EXPECT_TRUE(refuses(s.port));

  // The status stays what storing answered, even after the key was cleared meanwhile.
  cloud_clear_key(*links);
  EXPECT_EQ(std::get<signin::Done>(state->phase()).cloud, done);
  cloud_browser_signin_cancel(*state);
  EXPECT_EQ(serialize_signin_poll(state->phase()).dump(), R"({"phase":"idle","cloud":null,"reason":null})");
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kToken.substr(6)), std::string::npos) << line;
}

TEST_F(BrowserSignInPeer, UnusableExchangeAnswersAndTheServiceDownStoreNothing) {
  struct Case {
    int status;
    Json body;
    int bytes;  // > 0: a body of that many bytes
    const char* reason;
  };
  const Case cases[] = {
      {200, Json{{"token", ""}}, 0, "REFUSED"},
      {200, Json{{"token", 5}}, 0, "REFUSED"},
      {200, Json{{"nothing", "x"}}, 0, "REFUSED"},
      {200, Json::array({kToken}), 0, "REFUSED"},
      {200, "token=" + kToken, 0, "REFUSED"},
      {200, "", 10 << 20, "REFUSED"},
      {400, Json{{"token", kToken}}, 0, "REFUSED"},
      {302, Json{{"token", kToken}}, 0, "REFUSED"},
  };
  for (const auto& c : cases) {
    exchange_answers(c.status, c.body);
    if (c.bytes > 0) {
      ASSERT_TRUE(fx.command("route", {{"method", "POST"}, {"path", "/api/auth/qr-exchange"}, {"bytes", c.bytes}}));
    }
    // Room enough to take in the cap's worth on a busy machine, so the cap, not the clock, ends it.
    SignInTimings t = timings();
    if (c.bytes > 0) t.exchange_timeout = 30s;
    auto started = cloud_browser_signin_begin(links, state, endpoint(), copy(), t);
    ASSERT_TRUE(started.is_ok());
    SignInStart s = started.value();
    EXPECT_EQ(status_line(callback(s)), "HTTP/1.1 200 OK");
    EXPECT_EQ(serialize_signin_poll(settled(40s)).dump(),
              std::string(R"({"phase":"failed","cloud":null,"reason":")") + c.reason + "\"}")
        << c.status << " " << c.body.dump();
    EXPECT_FALSE(stored().jwt) << c.status << " " << c.body.dump();
  }
  EXPECT_TRUE(log.contains("[cloud] browser sign-in: exchange failed (REFUSED)"));

  // A service that does not answer in time, and then none at all.
  exchange_answers(200, Json{{"token", kToken}}, 20000);
  SignInStart slow = begin(endpoint());
  callback(slow);
  EXPECT_EQ(serialize_signin_poll(settled()).dump(), R"({"phase":"failed","cloud":null,"reason":"UNREACHABLE"})");
  auto closed = cloud_browser_signin_begin(links, state, "https://127.0.0.1:9", copy(), timings());
  ASSERT_TRUE(closed.is_ok());
  callback(closed.value());
  EXPECT_EQ(serialize_signin_poll(settled()).dump(), R"({"phase":"failed","cloud":null,"reason":"UNREACHABLE"})");
  EXPECT_TRUE(log.contains("[cloud] browser sign-in: exchange failed (UNREACHABLE)"));
  EXPECT_FALSE(stored().jwt);
  EXPECT_EQ(dials.load(), 0);
}

TEST_F(BrowserSignInPeer, ASecondBeginClosesTheFirstListenerAndABadEndpointChangesNothing) {
  SignInStart first = begin(endpoint());
  auto refused = cloud_browser_signin_begin(links, state, "http://127.0.0.1:1", copy(), timings());
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error(), "BAD_ENDPOINT");
  EXPECT_EQ(sign_in_phase_text(state->phase()), "waiting");
  EXPECT_FALSE(refuses(first.port));

  auto g = state->generation();
  SignInStart second = begin(endpoint());
  EXPECT_EQ(state->generation(), g + 1);
  EXPECT_NE(second.state, first.state);
  auto deadline = Clock::now() + 30s;
  while (!refuses(first.port) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(refuses(first.port));
  EXPECT_EQ(sign_in_phase_text(state->phase()), "waiting");
  EXPECT_EQ(status_line(callback(second)), "HTTP/1.1 200 OK");
  EXPECT_EQ(sign_in_phase_text(settled()), "done");
}

TEST_F(BrowserSignInPeer, ACancelDuringASlowExchangeStoresNothing) {
  exchange_answers(200, Json{{"token", kToken}}, 700);
  SignInStart s = begin(endpoint());
  EXPECT_EQ(status_line(callback(s)), "HTTP/1.1 200 OK");
  ASSERT_TRUE(fx.wait_for([](const Json& j) { return j.value("path", "") == "/api/auth/qr-exchange"; }, 30s));
  EXPECT_EQ(sign_in_phase_text(state->phase()), "exchanging");
  cloud_browser_signin_cancel(*state);
  ASSERT_TRUE(testing::wait_until(
      [&] { return log.contains("[cloud] browser sign-in: cancelled during the exchange, Cloud Key not stored"); }, 5s));
  EXPECT_EQ(sign_in_phase_text(state->phase()), "idle");
  EXPECT_FALSE(stored().jwt);
  EXPECT_FALSE(log.contains("Cloud Key stored"));
  EXPECT_EQ(dials.load(), 0);

  // The same with an exchange that fails: logged, and the phase stays idle.
  exchange_answers(500, Json::object(), 500);
  SignInStart t = begin(endpoint());
  callback(t);
  ASSERT_TRUE(fx.wait_for([](const Json& j) { return j.value("path", "") == "/api/auth/qr-exchange"; }, 30s));
  cloud_browser_signin_cancel(*state);
  ASSERT_TRUE(testing::wait_until([&] { return log.contains("[cloud] browser sign-in: exchange failed (REFUSED)"); }, 30s));
  EXPECT_EQ(sign_in_phase_text(state->phase()), "idle");
}

// The three commands as the pages call them, through the program's router.
TEST_F(BrowserSignInPeer, TheCommandsThroughTheProgramRouter) {
  testing::SimShell sim;
  platform::Context context;
  context.identifier = "app.sorvane.test";
  context.windows = {platform::WindowConfig{"main", "index.html", "Sorvane"}};
  ASSERT_TRUE(std::move(sim.builder()).build(context).is_ok());
  auto app = sim.app();
  app->manage(links);
  app->manage(state);
  auto router = program_router();
  auto call = [&](const std::string& name, Json args) {
    auto promise = std::make_shared<std::promise<platform::ReplyOutcome>>();
    auto future = promise->get_future();
    platform::Invocation inv{name, std::move(args), "main",
                             platform::Reply([promise](platform::ReplyOutcome o) { promise->set_value(std::move(o)); })};
    EXPECT_TRUE(router->invoke(app, inv));
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  };
  Json page = {{"lang", "en"},        {"ok_title", "OK"},    {"ok_body", "b"},      {"fail_title", "F"},
               {"fail_body", "fb"},   {"ok_close", "Close"}, {"ok_console", "C"},   {"ok_closed", "Closed"},
               {"console_origin", ""}};
  auto bad = call("cloud_browser_signin_begin", {{"endpoint", "http://x.test"}, {"page", page}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "BAD_ENDPOINT");
  auto started = call("cloud_browser_signin_begin", {{"endpoint", endpoint()}, {"page", page}});
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.value["window_ms"], 900000);
  SignInStart s{started.value["port"].get<std::uint16_t>(), started.value["state"].get<std::string>(), 900000};
  EXPECT_EQ(started.json.substr(0, 8), R"({"port":)");
  EXPECT_EQ(status_line(callback(s)), "HTTP/1.1 200 OK");
  settled();
  auto polled = call("cloud_browser_signin_poll", Json::object());
  ASSERT_TRUE(polled.ok);
  EXPECT_EQ(polled.value["phase"], "done");
  EXPECT_EQ(polled.value["cloud"]["key_set"], true);
  EXPECT_EQ(polled.value["reason"], nullptr);
  auto cancelled = call("cloud_browser_signin_cancel", Json::object());
  ASSERT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.json, "null");
  EXPECT_EQ(call("cloud_browser_signin_poll", Json::object()).json, R"({"phase":"idle","cloud":null,"reason":null})");
  // A page copy without one of its texts is refused before any listener is opened.
  page.erase("ok_closed");
  auto missing = call("cloud_browser_signin_begin", {{"endpoint", endpoint()}, {"page", page}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("missing field `ok_closed`"), std::string::npos) << missing.error;
  EXPECT_EQ(sign_in_phase_text(state->phase()), "idle");

  // The account read reaches its body too: with the key cleared it answers at once.
  cloud_clear_key(*links);
  app->manage(links->state);
  auto account = call("cloud_account_fetch", Json::object());
  ASSERT_TRUE(account.ok) << account.error;
  EXPECT_EQ(account.value["outcome"], "no_key");
}

}  // namespace
}  // namespace sorvane::cloud
