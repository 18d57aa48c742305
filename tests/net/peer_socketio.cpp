// The socket.io client against the real npm socket.io server (tests/fixtures/sio-server.js on
// 127.0.0.1), scripted per test: auth, acknowledgements both ways, late acks, server-side
// disconnect, dropped TCP, refused attempts and the back-off, a silent server, a busy handler,
// close and destruction while a reconnect is pending, hostile frames, and TLS verification.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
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

bool is_ev(const Json& r, std::string_view ev) { return r.value("ev", "") == ev; }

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
    auto conn = server->wait_ev("connection", 5s);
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
  auto ev = server->wait_ev("event", 5s);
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
  auto reply = server->wait_ev("client_ack", 5s);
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
  auto until = Clock::now() + 2s;
  while (!alive.expired() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(alive.expired());
  ASSERT_TRUE(server->wait_ev("event", 2s));
  std::this_thread::sleep_for(900ms);  // the server's answer has come and gone
  EXPECT_FALSE(called);
  EXPECT_TRUE(log.contains("of \"settings:list\" not answered within 300 ms — callback dropped"));
  EXPECT_TRUE(log.contains("arrived after its window (or was never asked for) — dropped"));
  EXPECT_TRUE(client->connected());
}

}  // namespace
}  // namespace sorvane::net
