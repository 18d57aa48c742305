// The socket.io client against the real npm socket.io server (tests/fixtures/sio-server.js on
// 127.0.0.1), scripted per test: auth, acknowledgements both ways, late acks, server-side
// disconnect, dropped TCP, refused attempts and the back-off, a silent server, a busy handler,
// close and destruction while a reconnect is pending, hostile frames, and TLS verification.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/socketio_client.hpp"
#include "support/forensic_capture.hpp"
#include "support/node_peer.hpp"
#include "support/test_env.hpp"
#include "support/test_tls.hpp"
#include "support/x11_peers.hpp"

namespace sorvane::net {
namespace {

using namespace std::chrono_literals;
using testing::ForensicCapture;
using testing::NodePeer;
using Clock = std::chrono::steady_clock;

std::unique_ptr<NodePeer> start_server(std::vector<std::string> args = {}) {
  return std::make_unique<NodePeer>("sio-server.js", args);
}

std::string url_of(const NodePeer& server, const char* scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(server.port());
}

long long millis_between(const Json& earlier, const Json& later) {
  return later.at("t").get<long long>() - earlier.at("t").get<long long>();
}

// What a client's open/close/connect_error handlers and event handlers saw.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  int opens = 0;
  std::vector<std::string> closes;
  std::vector<std::string> errors;
  std::vector<std::pair<std::string, SocketIoPayload>> events;

  void attach(SocketIoClient& c) {
    c.on_open([this](SocketIoClient&) { bump([&] { ++opens; }); });
    c.on_close([this](SocketIoClient&, const std::string& r) { bump([&] { closes.push_back(r); }); });
    c.on_connect_error(
        [this](SocketIoClient&, const std::string& e) { bump([&] { errors.push_back(e); }); });
  }
  void record(SocketIoClient& c, const std::string& name) {
    c.on(name, [this, name](const SocketIoPayload& p, SocketIoClient&) {
      bump([&] { events.emplace_back(name, p); });
    });
  }
  void bump(const std::function<void()>& f) {
    {
      std::lock_guard lk(mu);
      f();
    }
    cv.notify_all();
  }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, pred);
  }
  // The first event of that name; `find` for predicates of `wait` (the lock is held there).
  const SocketIoPayload* find(const std::string& name) const {
    for (auto& [n, p] : events) {
      if (n == name) return &p;
    }
    return nullptr;
  }
  std::optional<SocketIoPayload> event(const std::string& name) {
    std::lock_guard lk(mu);
    auto p = find(name);
    return p ? std::optional<SocketIoPayload>(*p) : std::nullopt;
  }
};

std::shared_ptr<SocketIoClient> make_client(const NodePeer& server, Recorder& rec,
                                            SocketIoOptions opts = {}) {
  if (opts.url.empty()) opts.url = url_of(server);
  auto c = SocketIoClient::create(std::move(opts));
  rec.attach(*c);
  return c;
}

// Lets a client go on this thread once its dispatch thread is done with it. The handler of the
// client's last report (the close after `disconnect`, or the connect_error of a failed first
// connect) runs after the call that woke this thread, holding the client and `rec`: a client
// dropped meanwhile would be torn down there, unwaited, and `rec` could go first.
void release_client(std::shared_ptr<SocketIoClient>& client, Recorder& rec, bool connected) {
  client->disconnect();
  EXPECT_TRUE(rec.wait([&] { return connected ? !rec.closes.empty() : !rec.errors.empty(); }, 60s));
  const auto until = Clock::now() + 10s;
  while (client.use_count() > 1 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(client.use_count(), 1);
  client.reset();
}

TEST(SocketIoPeer, AuthObjectArrivesWithTheNamespaceConnect) {
  auto server = start_server();
  struct Case {
    std::optional<Json> auth;
    Json seen;
  };
  const Case cases[] = {
      {Json{{"jwt", "eyJhbGciOi.payload.sig"}}, Json{{"jwt", "eyJhbGciOi.payload.sig"}}},
      {std::nullopt, Json::object()},
  };
  for (const auto& c : cases) {
    Recorder rec;
    SocketIoOptions o;
    o.auth = c.auth;
    auto client = make_client(*server, rec, o);
    ASSERT_TRUE(client->connect());
    EXPECT_TRUE(client->connected());
    auto conn = server->wait_ev("connection", 30s);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->at("auth"), c.seen);
    EXPECT_TRUE(rec.wait([&] { return rec.opens == 1; }));
  }
}

TEST(SocketIoPeer, EventsAndAcknowledgementsInBothDirections) {
  auto server = start_server();
  Recorder rec;
  auto client = make_client(*server, rec);
  rec.record(*client, "notice");
  client->on("sys:ping", [](const SocketIoPayload& p, SocketIoClient& c) {
    Json nonce = p.args.empty() ? Json() : p.args[0].value("nonce", Json());
    EXPECT_TRUE(c.reply(p, Json{{"nonce", nonce}, {"ok", true}}));
  });
  ASSERT_TRUE(client->connect());

  // Plain emit.
  ASSERT_TRUE(client->emit("inject:result", Json{{"ok", true}, {"text", "Hello, 世界"}}));
  auto ev = server->wait_ev("event", 30s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("name"), "inject:result");
  EXPECT_EQ(ev->at("args")[0]["text"], "Hello, 世界");
  EXPECT_FALSE(ev->at("acked").get<bool>());

  // Emit with ack: the server's answer reaches the callback.
  std::promise<SocketIoPayload> answered;
  ASSERT_TRUE(client->emit_with_ack("pc:register", Json{{"device_name", "pc"}}, 5s,
                                    [&](const SocketIoPayload& p) { answered.set_value(p); }));
  auto fut = answered.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto ack = fut.get();
  EXPECT_FALSE(ack.binary);
  ASSERT_EQ(ack.args.size(), 1u);
  EXPECT_EQ(ack.args[0], (Json{{"echo", {{"device_name", "pc"}}}}));

  // The server's emit with an ack id is answered by our handler's reply.
  ASSERT_TRUE(server->command("emit", {{"name", "sys:ping"}, {"args", {{{"nonce", "n-1"}}}},
                                       {"ack", true}}));
  auto reply = server->wait_ev("client_ack", 30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("args"), (Json::array({{{"nonce", "n-1"}, {"ok", true}}})));

  // A server event without an ack id cannot be replied to.
  ASSERT_TRUE(server->command("emit", {{"name", "notice"}, {"args", {1, "two"}}}));
  ASSERT_TRUE(rec.wait([&] { return rec.find("notice") != nullptr; }));
  auto notice = *rec.event("notice");
  EXPECT_EQ(notice.args, (std::vector<Json>{1, "two"}));
  EXPECT_FALSE(notice.ack_id);
  EXPECT_FALSE(client->reply(notice, Json()));
}

TEST(SocketIoPeer, LateAckIsDroppedAndTheCallbackDestroyedUncalled) {
  auto server = start_server();
  ForensicCapture log;
  Recorder rec;
  auto client = make_client(*server, rec);
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(server->command("ack_mode", {{"mode", "late"}, {"delay_ms", 800}}));

  std::atomic<bool> called{false};
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  ASSERT_TRUE(client->emit_with_ack("settings:list", Json::object(), 300ms,
                                    [&called, token](const SocketIoPayload&) { called = true; }));
  token.reset();
  EXPECT_FALSE(alive.expired());
  // After the window the callback is gone, without having been called.
  auto until = Clock::now() + 30s;
  while (!alive.expired() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(alive.expired());
  ASSERT_TRUE(server->wait_ev("event", 30s));
  // The server's late answer comes and is dropped.
  EXPECT_TRUE(sorvane::testing::wait_until(
      [&] { return log.contains("arrived after its window (or was never asked for) — dropped"); }, 30s));
  EXPECT_FALSE(called);
  EXPECT_TRUE(log.contains("of \"settings:list\" not answered within 300 ms — callback dropped"));
  EXPECT_TRUE(client->connected());
}

TEST(SocketIoPeer, ServerDisconnectAndDroppedTcpBothReconnectAfterTheBackoff) {
  auto server = start_server();
  Recorder rec;
  auto client = make_client(*server, rec);  // the default back-off: 1000 ms to 30000 ms
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(server->wait_ev("connection", 30s));

  struct Step {
    const char* command;
    const char* close_reason;
  };
  const Step steps[] = {{"disconnect", "io server disconnect"}, {"drop", "transport"}};
  int opens = 1;
  for (const auto& step : steps) {
    ASSERT_TRUE(server->command(step.command)) << step.command;
    auto gone = server->wait_ev("disconnect", 30s);
    ASSERT_TRUE(gone) << step.command;
    ASSERT_TRUE(rec.wait([&] { return rec.closes.size() == static_cast<std::size_t>(opens); }));
    EXPECT_NE(rec.closes.back().find(step.close_reason), std::string::npos) << rec.closes.back();
    EXPECT_FALSE(client->connected());
    auto back = server->wait_ev("connection", 30s);
    ASSERT_TRUE(back) << step.command;
    // The first delay lies in [1000, 1500] ms (1000 ms, jitter up to half of it).
    EXPECT_GE(millis_between(*gone, *back), 950) << step.command;
    EXPECT_LE(millis_between(*gone, *back), 2900) << step.command;
    ++opens;
    ASSERT_TRUE(rec.wait([&] { return rec.opens == opens; }));
    EXPECT_TRUE(client->emit("after", Json(step.command)));
    auto ev = server->wait_ev("event", 30s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->at("args")[0], step.command);
  }
}

// The owner is asked before every reconnection: a reason ends reconnecting for good, without
// dialling; no reason lets the attempt go ahead.
TEST(SocketIoPeer, AReconnectionTheOwnerRefusesIsNotDialled) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    auto server = start_server();
    Recorder rec;
    ForensicCapture log;
    auto asked = std::make_shared<std::atomic<int>>(0);
    SocketIoOptions o;
    o.reconnect_min = 100ms;
    o.reconnect_jitter = 0;
    o.before_reconnect = [asked, refuse]() -> std::optional<std::string> {
      ++*asked;
      if (refuse) return std::string("the port changed hands");
      return std::nullopt;
    };
    auto client = make_client(*server, rec, o);
    ASSERT_TRUE(client->connect());
    EXPECT_EQ(asked->load(), 0) << "the first connect is not asked about";
    ASSERT_TRUE(server->wait_ev("connection", 30s));
    ASSERT_TRUE(server->command("disconnect"));
    if (refuse) {
      ASSERT_TRUE(rec.wait([&] { return !rec.errors.empty(); }, 10s));
      EXPECT_EQ(rec.errors.back(), "the port changed hands");
      EXPECT_TRUE(log.contains("reconnection REFUSED — the port changed hands; no further attempts"));
      EXPECT_EQ(asked->load(), 1);
      EXPECT_FALSE(client->connected());
      EXPECT_FALSE(client->emit("after", Json("x")));
      release_client(client, rec, false);
    } else {
      ASSERT_TRUE(rec.wait([&] { return rec.opens == 2; }, 10s));
      EXPECT_EQ(asked->load(), 1);
      release_client(client, rec, true);
    }
  }
}

TEST(SocketIoPeer, RefusedAttemptsBackOffExponentiallyUpToTheCap) {
  auto server = start_server();
  Recorder rec;
  SocketIoOptions o;
  o.reconnect_min = 200ms;
  o.reconnect_max = 800ms;
  o.reconnect_jitter = 0;
  auto client = make_client(*server, rec, o);
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(server->command("reject", {{"count", 3}}));
  ASSERT_TRUE(server->command("disconnect"));
  auto gone = server->wait_ev("disconnect", 30s);
  ASSERT_TRUE(gone);
  std::vector<Json> marks{*gone};
  for (int i = 0; i < 3; ++i) {
    auto r = server->wait_ev("rejected", 30s);
    ASSERT_TRUE(r) << i;
    marks.push_back(*r);
  }
  auto back = server->wait_ev("connection", 30s);
  ASSERT_TRUE(back);
  marks.push_back(*back);
  const long long expected[] = {200, 400, 800, 800};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    auto gap = millis_between(marks[i], marks[i + 1]);
    EXPECT_GE(gap, expected[i] - 20) << i;
    // Late on a busy machine, but short of the next doubling (the cap holds at 800).
    EXPECT_LT(gap, expected[i] * 2 - 20) << i;
  }
  ASSERT_TRUE(rec.wait([&] { return rec.opens == 2; }));
  std::lock_guard lk(rec.mu);
  ASSERT_EQ(rec.errors.size(), 3u);
  for (const auto& e : rec.errors) EXPECT_EQ(e, "namespace connect refused: rejected by test");
}

TEST(SocketIoPeer, SilentServerIsDetectedByThePingDeadline) {
  auto server = start_server({"--ping-interval", "1000", "--ping-timeout", "1000"});
  ForensicCapture log;
  Recorder rec;
  SocketIoOptions o;
  o.reconnect_min = 100ms;
  auto client = make_client(*server, rec, o);
  ASSERT_TRUE(client->connect());
  // Pings come and are answered for a while.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(client->connected());
  EXPECT_EQ(server->count_ev("disconnect"), 0u);

  auto silenced_at = Clock::now();
  ASSERT_TRUE(server->command("silence"));
  ASSERT_TRUE(rec.wait([&] { return !rec.closes.empty(); }, 30s));
  auto detected_after = Clock::now() - silenced_at;
  EXPECT_EQ(rec.closes.front(), "ping timeout");
  EXPECT_LE(detected_after, 10s);  // 2 s nominal, with room for a loaded machine
  EXPECT_TRUE(log.contains("no ping from the server for 2000 ms — connection treated as lost"));
  // The server itself is still there: the client comes back.
  EXPECT_TRUE(rec.wait([&] { return rec.opens == 2; }, 30s));
}

TEST(SocketIoPeer, PingsAreAnsweredWhileAHandlerIsBusy) {
  auto server = start_server({"--ping-interval", "1000", "--ping-timeout", "1000"});
  Recorder rec;
  auto client = make_client(*server, rec);
  client->on("busy", [](const SocketIoPayload&, SocketIoClient&) {
    std::this_thread::sleep_for(6000ms);  // three times the ping deadline
  });
  rec.record(*client, "after");
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(server->command("emit", {{"name", "busy"}}));
  ASSERT_TRUE(server->command("emit", {{"name", "after"}}));
  ASSERT_TRUE(rec.wait([&] { return rec.find("after") != nullptr; }, 30s));
  EXPECT_EQ(server->count_ev("disconnect"), 0u);
  EXPECT_EQ(rec.opens, 1);
  EXPECT_TRUE(rec.closes.empty());
  EXPECT_TRUE(client->connected());
}

TEST(SocketIoPeer, EmitWhileDisconnectedIsRefusedAndNothingIsBuffered) {
  auto server = start_server();
  Recorder rec;
  SocketIoOptions o;
  o.reconnect_min = 300ms;
  o.reconnect_jitter = 0;
  auto client = make_client(*server, rec, o);
  EXPECT_FALSE(client->emit("early", Json()));
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(server->command("drop"));
  ASSERT_TRUE(rec.wait([&] { return !rec.closes.empty(); }));

  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  EXPECT_FALSE(client->emit("lost", Json()));
  EXPECT_FALSE(client->emit_with_ack("lost", Json(), 5s, [token](const SocketIoPayload&) {}));
  token.reset();
  EXPECT_TRUE(alive.expired());

  ASSERT_TRUE(rec.wait([&] { return rec.opens == 2; }));
  ASSERT_TRUE(client->emit("fresh", Json()));
  auto ev = server->wait_ev("event", 30s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("name"), "fresh");
  EXPECT_EQ(server->count_ev("event"), 1u);

  client->disconnect();
  EXPECT_FALSE(client->connected());
  EXPECT_FALSE(client->emit("closed", Json()));
}

TEST(SocketIoPeer, PendingAcksAreDroppedUncalledWhenTheConnectionEnds) {
  auto server = start_server();
  Recorder rec;
  auto client = make_client(*server, rec);
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(server->command("ack_mode", {{"mode", "never"}}));
  std::atomic<int> called{0};
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  ASSERT_TRUE(client->emit_with_ack("pc:list-mobiles", Json::object(), 30s,
                                    [&called, token](const SocketIoPayload&) { ++called; }));
  token.reset();
  ASSERT_TRUE(server->wait_ev("event", 30s));
  EXPECT_FALSE(alive.expired());
  client->disconnect();
  auto until = Clock::now() + 30s;
  while (!alive.expired() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(alive.expired());
  EXPECT_EQ(called, 0);
  ASSERT_TRUE(rec.wait([&] { return rec.closes.size() == 1; }));
  EXPECT_EQ(rec.closes.front(), "io client disconnect");
  auto gone = server->wait_ev("disconnect", 30s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->at("reason"), "client namespace disconnect");
}

TEST(SocketIoPeer, CloseOrDestroyWhileAReconnectIsPendingNeitherHangsNorCrashes) {
  auto server = start_server();
  SocketIoOptions o;
  // The pending attempt is due 3 s after the drop: far enough that a close which waited for it
  // shows, on a machine loaded enough to delay the test by a second.
  o.reconnect_min = 3000ms;
  o.reconnect_jitter = 0;
  constexpr auto kPrompt = 2s;
  constexpr auto kPastTheAttempt = 4s;

  // disconnect() during the pending reconnect: prompt, and no attempt follows.
  {
    Recorder rec;
    auto client = make_client(*server, rec, o);
    ASSERT_TRUE(client->connect());
    ASSERT_TRUE(server->command("drop"));
    ASSERT_TRUE(rec.wait([&] { return !rec.closes.empty(); }));
    auto t0 = Clock::now();
    client->disconnect();
    client->disconnect();
    EXPECT_LE(Clock::now() - t0, kPrompt) << "it did not wait for the pending attempt";
    std::this_thread::sleep_for(kPastTheAttempt);
    EXPECT_EQ(server->count_ev("connection"), 1u);
    EXPECT_EQ(rec.opens, 1);
  }
  // Destruction during the pending reconnect.
  {
    Recorder rec;
    auto client = make_client(*server, rec, o);
    ASSERT_TRUE(client->connect());
    ASSERT_TRUE(server->command("drop"));
    ASSERT_TRUE(rec.wait([&] { return !rec.closes.empty(); }));
    auto t0 = Clock::now();
    client.reset();
    EXPECT_LE(Clock::now() - t0, kPrompt);
    std::this_thread::sleep_for(kPastTheAttempt);
    EXPECT_EQ(server->count_ev("connection"), 2u);
  }
  // The last owner lets go inside the client's own close handler (on its dispatch thread).
  {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    auto holder = std::make_shared<std::shared_ptr<SocketIoClient>>();
    o.url = url_of(*server);
    *holder = SocketIoClient::create(o);
    (*holder)->on_close([holder, &mu, &cv, &released](SocketIoClient&, const std::string&) {
      holder->reset();
      std::lock_guard lk(mu);
      released = true;
      cv.notify_all();
    });
    ASSERT_TRUE((*holder)->connect());
    ASSERT_TRUE(server->command("drop"));
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return released; }));
    lk.unlock();
    std::this_thread::sleep_for(kPastTheAttempt);
    EXPECT_EQ(server->count_ev("connection"), 3u);
  }
}

TEST(SocketIoPeer, FirstConnectFailureIsReportedAndNotRetried) {
  // A port with nobody listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int dead_port = ntohs(addr.sin_port);
  ::close(fd);

  auto server = start_server();
  ASSERT_TRUE(server->command("reject", {{"count", 1}}));
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(dead_port), "cannot connect"},
      {url_of(*server), "namespace connect refused: rejected by test"},
      {"ftp://127.0.0.1/", "bad address"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    SocketIoOptions o;
    o.url = c.url;
    o.reconnect_min = 100ms;
    auto client = SocketIoClient::create(o);
    rec.attach(*client);
    auto r = client->connect();
    ASSERT_FALSE(r) << c.url;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_FALSE(client->connected());
    EXPECT_FALSE(client->connect()) << "a second connect is refused";
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server->count_ev("rejected"), 1u);
  EXPECT_EQ(server->count_ev("connection"), 0u);
}

TEST(SocketIoPeer, HostileFramesAreLoggedAndDroppedWithoutEndingTheConnection) {
  auto server = start_server();
  ForensicCapture log;
  Recorder rec;
  auto client = make_client(*server, rec);
  rec.record(*client, "alive");
  rec.record(*client, "picture");
  ASSERT_TRUE(client->connect());

  struct Case {
    std::string frame;
    bool binary;
    const char* logged;
  };
  const Case cases[] = {
      {"", false, "empty frame dropped"},
      {"x", false, "frame of unknown Engine.IO type dropped"},
      {"9", false, "frame of unknown Engine.IO type dropped"},
      {"4", false, "socket.io packet dropped: empty socket.io packet"},
      {"49[]", false, "socket.io packet dropped: unknown socket.io packet type"},
      {"42[\"alive\"", false, "socket.io packet dropped: payload is not valid JSON"},
      {"42{\"a\":1}", false, "socket.io packet dropped: event without a name"},
      {"43[1]", false, "socket.io packet dropped: ack without an id"},
      {"4399[1]", false, "ack 99 arrived after its window (or was never asked for)"},
      {"42/admin,[\"alive\"]", false, "socket.io packet for another namespace dropped"},
      {"42[" + std::string(100000, '['), false, "payload is not valid JSON"},
      {"0{\"sid\":\"x\",\"pingInterval\":1,\"pingTimeout\":1}", false,
       "second Engine.IO open packet dropped"},
      {"\x01\x02", true, "binary frame of 2 bytes outside a binary packet"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server->command("raw", {{"frame", c.frame}, {"binary", c.binary}}));
  }
  ASSERT_TRUE(server->command("emit_binary", {{"name", "picture"}}));
  ASSERT_TRUE(server->command("emit", {{"name", "alive"}, {"args", {1}}}));
  ASSERT_TRUE(rec.wait([&] { return rec.find("alive") && rec.find("picture"); }));
  for (const auto& c : cases) EXPECT_TRUE(log.contains(c.logged)) << c.logged;
  auto picture = *rec.event("picture");
  EXPECT_TRUE(picture.binary);
  EXPECT_TRUE(picture.args.empty());
  EXPECT_TRUE(log.contains("binary event with 1 attachment(s) — attachments not decoded"));
  EXPECT_EQ(rec.event("alive")->args, std::vector<Json>{1});
  EXPECT_EQ(rec.opens, 1);
  EXPECT_TRUE(rec.closes.empty());
  EXPECT_EQ(server->count_ev("disconnect"), 0u);
}

TEST(SocketIoPeer, OversizedFrameEndsTheConnectionAndTheClientComesBack) {
  auto server = start_server();
  ForensicCapture log;
  Recorder rec;
  SocketIoOptions o;
  o.max_message_bytes = 64 * 1024;
  o.reconnect_min = 100ms;
  auto client = make_client(*server, rec, o);
  rec.record(*client, "big");
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(server->command("big", {{"bytes", 60 * 1024}}));
  ASSERT_TRUE(rec.wait([&] { return rec.find("big") != nullptr; }));
  ASSERT_TRUE(server->command("big", {{"bytes", 200 * 1024}}));
  ASSERT_TRUE(rec.wait([&] { return !rec.closes.empty(); }));
  EXPECT_NE(rec.closes.front().find("exceeded the locally configured limit"), std::string::npos)
      << rec.closes.front();
  EXPECT_TRUE(log.contains("connection lost: transport error: The WebSocket message exceeded"));
  EXPECT_TRUE(rec.wait([&] { return rec.opens == 2; }));
}

// Resident memory of this process in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(SocketIoPeer, ServerThatStopsReadingIsDeadWithinTheWriteDeadline) {
  auto server = start_server();
  ForensicCapture log;
  Recorder rec;
  SocketIoOptions o;
  o.reconnect_min = 100ms;
  o.reconnect_jitter = 0;
  o.write_timeout = 1s;
  o.max_queued_write_bytes = std::size_t{256} << 20;
  auto client = make_client(*server, rec, o);
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(server->command("stop_reading"));
  // More than the kernel's buffers on both ends take in: a write stalls. Pings keep coming, so
  // only the write deadline can tell that the connection is dead.
  const std::string chunk(1 << 20, 'w');
  const auto started = Clock::now();
  int accepted = 0;
  // (Under load the deadline may pass before the last emit: the connection is gone by then.)
  while (accepted < 48 && client->emit("bulk", chunk)) ++accepted;
  EXPECT_GE(accepted, 8);
  ASSERT_TRUE(rec.wait([&] { return !rec.closes.empty(); }, 60s));
  EXPECT_LE(Clock::now() - started, 15s);
  EXPECT_NE(rec.closes.front().find("write timed out after 1000 ms"), std::string::npos)
      << rec.closes.front();
  ASSERT_TRUE(rec.wait([&] { return rec.opens == 2; }, 30s));
  // The new connection starts with an empty write queue.
  ASSERT_TRUE(client->emit("fresh", Json("after")));
  EXPECT_TRUE(server->wait_for([](const Json& r) { return r.value("name", "") == "fresh"; }, 30s));
}

TEST(SocketIoPeer, FullWriteQueueRefusesTheEmitAndReconnectsOnce) {
  auto server = start_server();
  ForensicCapture log;
  Recorder rec;
  SocketIoOptions o;
  o.reconnect_min = 100ms;
  o.reconnect_jitter = 0;
  o.write_timeout = 60s;
  o.max_queued_write_bytes = std::size_t{4} << 20;
  auto client = make_client(*server, rec, o);
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(server->command("stop_reading"));
  const std::string chunk(256 << 10, 'q');
  int accepted = 0;
  bool refused = false;
  for (int i = 0; i < 400 && !refused; ++i) {
    if (client->emit("bulk", chunk)) {
      ++accepted;
    } else {
      refused = true;
    }
  }
  ASSERT_TRUE(refused) << "every emit was accepted";
  EXPECT_GE(accepted, 4 * 4 - 1);  // at least the bound's worth went in first
  ASSERT_TRUE(rec.wait([&] { return !rec.closes.empty(); }, 30s));
  EXPECT_EQ(rec.closes.front(), "write queue full");
  ASSERT_TRUE(rec.wait([&] { return rec.opens == 2; }, 30s));
  EXPECT_EQ(log.matching("write queue full (4194304 bytes not yet taken by the server) — "
                         "connection closed and dialled again")
                .size(),
            1u);
  ASSERT_TRUE(client->emit("fresh", Json("after")));
  EXPECT_TRUE(server->wait_for([](const Json& r) { return r.value("name", "") == "fresh"; }, 30s));
}

TEST(SocketIoPeer, FloodWhileAHandlerIsBusyStaysBoundedAndRecovers) {
  auto server = start_server();
  ForensicCapture log;
  Recorder rec;
  SocketIoOptions o;
  o.reconnect_min = 100ms;
  o.reconnect_jitter = 0;
  auto client = make_client(*server, rec, o);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> delivered{0};
  client->on("flood", [&, released](const SocketIoPayload&, SocketIoClient&) {
    if (delivered++ == 0) released.wait();
  });
  rec.record(*client, "after");
  ASSERT_TRUE(client->connect());
  const long before = resident_kib();
  // 100,000 events of 512 bytes (about 50 MiB) while the first one's handler is busy.
  ASSERT_TRUE(server->command("flood", {{"name", "flood"}, {"count", 100000}, {"bytes", 512}},
                              60s));
  auto overflow_deadline = Clock::now() + 30s;
  while (!log.contains("dispatch queue full") && Clock::now() < overflow_deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(log.contains("dispatch queue full"));
  const long during = resident_kib();
  EXPECT_LT(during - before, 24 * 1024) << "resident memory grew by " << (during - before)
                                         << " KiB";
  release.set_value();
  // The queued events are handled and the server, still busy with the flood, takes the client back.
  ASSERT_TRUE(rec.wait([&] { return rec.opens == 2; }, 120s));
  EXPECT_EQ(log.matching("dispatch queue full (4096 events or 268435456 bytes waiting for the "
                         "handlers) — event \"flood\" dropped, connection closed and dialled again")
                .size(),
            1u);
  EXPECT_EQ(rec.closes.front(), "dispatch queue full");
  // What was waiting was still handled; nothing beyond the bound.
  EXPECT_LE(delivered.load(), 4096 + 1);
  EXPECT_GE(delivered.load(), 4096);
  ASSERT_TRUE(server->command("emit", {{"name", "after"}}));
  EXPECT_TRUE(rec.wait([&] { return rec.find("after") != nullptr; }, 30s));
  EXPECT_TRUE(client->emit("fresh", Json()));
}

TEST(SocketIoPeer, AHandlerThatThrowsLeavesTheConnectionWorking) {
  auto server = start_server();
  Recorder rec;
  auto client = make_client(*server, rec);
  std::atomic<int> thrown{0};
  client->on("boom", [&](const SocketIoPayload&, SocketIoClient&) {
    ++thrown;
    throw std::runtime_error("handler failed");
  });
  rec.record(*client, "after");
  ASSERT_TRUE(client->connect());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(server->command("emit", {{"name", "boom"}}));
  ASSERT_TRUE(server->command("emit", {{"name", "boom"}}));
  ASSERT_TRUE(server->command("emit", {{"name", "after"}}));
  ASSERT_TRUE(rec.wait([&] { return rec.find("after") != nullptr; }, 30s));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(thrown.load(), 2);
  EXPECT_NE(err.find("handler failed"), std::string::npos) << "the panic is reported";
  EXPECT_TRUE(client->connected());
  EXPECT_EQ(rec.opens, 1);
  EXPECT_TRUE(rec.closes.empty());
  ASSERT_TRUE(client->emit("fresh", Json()));
  EXPECT_TRUE(server->wait_for([](const Json& r) { return r.value("name", "") == "fresh"; }, 30s));
}

TEST(SocketIoPeer, TlsAcceptsOnlyATrustedCertificateForTheDialledHost) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "good");
  std::filesystem::create_directories(dir / "other");
  auto good = testing::make_test_certificates(dir / "good", "IP:127.0.0.1,DNS:localhost");
  auto other = testing::make_test_certificates(dir / "other", "DNS:other.invalid");
  auto good_server = start_server({"--tls", good.server_cert.string(), good.server_key.string()});
  auto other_server =
      start_server({"--tls", other.server_cert.string(), other.server_key.string()});

  struct Case {
    const char* name;
    NodePeer* server;
    std::optional<std::filesystem::path> ca;
    bool connects;
  };
  const Case cases[] = {
      {"trusted CA, right address", good_server.get(), good.ca_cert, true},
      {"CA not trusted", good_server.get(), std::nullopt, false},
      {"trusted CA, certificate for another host", other_server.get(), other.ca_cert, false},
  };
  for (const auto& c : cases) {
    Recorder rec;
    SocketIoOptions o;
    o.url = url_of(*c.server, "https");
    o.extra_ca_file = c.ca;
    auto client = make_client(*c.server, rec, o);
    auto r = client->connect();
    ASSERT_EQ(r.is_ok(), c.connects) << c.name << ": " << (r ? "" : r.error());
    if (!c.connects) {
      EXPECT_NE(r.error().find("certificate verify failed"), std::string::npos) << r.error();
      release_client(client, rec, false);
      continue;
    }
    std::promise<SocketIoPayload> answered;
    ASSERT_TRUE(client->emit_with_ack("over-tls", Json("secret"), 5s,
                                      [&](const SocketIoPayload& p) { answered.set_value(p); }));
    auto fut = answered.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fut.get().args.at(0), (Json{{"echo", "secret"}}));
    release_client(client, rec, true);
  }
  EXPECT_EQ(other_server->count_ev("connection"), 0u);
}

}  // namespace
}  // namespace sorvane::net
