// The HTTP client against real peers: the HTTPS cloud fixture (Node `https`, a certificate made
// here with openssl) and raw TCP servers inside the test. Each error class, the total time limit
// against a server that trickles its body, the body cap, TLS to a certificate naming another
// host, redirects, connection reuse on and off, and many threads on one client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <chrono>
#include <thread>

#include "net/http_client.hpp"
#include "support/node_peer.hpp"
#include "support/test_env.hpp"
#include "support/test_tls.hpp"
#include "support/x11_peers.hpp"

namespace sorvane::net {
namespace {

using namespace std::chrono_literals;
using testing::NodePeer;
using testing::TempDir;
using Json = nlohmann::json;

// A listening socket on 127.0.0.1 whose connections `serve` handles one at a time on a thread.
class RawServer {
 public:
  explicit RawServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (!stop_) serve_(c);
        ::close(c);
      }
    });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::atomic<bool> stop_{false};

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A port on which nothing listens.
int dead_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::shared_ptr<HttpClient> client(HttpClientOptions o) {
  auto c = HttpClient::create(std::move(o));
  EXPECT_TRUE(c.is_ok());
  return c.value();
}

class HttpClientPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    certs = new testing::TestCertificates(
        testing::make_test_certificates(dir->path(), "IP:127.0.0.1,DNS:localhost"));
    std::filesystem::create_directories(dir->path() / "other");
    other = new testing::TestCertificates(
        testing::make_test_certificates(dir->path() / "other", "DNS:elsewhere.test"));
  }
  static void TearDownTestSuite() {
    delete other;
    delete certs;
    delete dir;
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(fx.port()); }
  HttpClientOptions trusted() const {
    HttpClientOptions o;
    o.ca_file = certs->ca_cert;
    return o;
  }
  std::size_t requests() const { return fx.count_ev("request"); }

  static TempDir* dir;
  static testing::TestCertificates* certs;
  static testing::TestCertificates* other;
  NodePeer fx{"cloud-server.js",
              {"--cert", certs->server_cert.string(), "--key", certs->server_key.string()}};
};
TempDir* HttpClientPeer::dir = nullptr;
testing::TestCertificates* HttpClientPeer::certs = nullptr;
testing::TestCertificates* HttpClientPeer::other = nullptr;

TEST_F(HttpClientPeer, AnswersStatusAndWholeBodyTimedAndFollowsNoRedirectUnlessAsked) {
  auto c = client(trusted());
  auto list = c->get(base() + "/api/node/list");
  ASSERT_TRUE(list.is_ok()) << list.error().message;
  EXPECT_EQ(list.value().status, 200);
  EXPECT_EQ(Json::parse(list.value().body)["nodes"].size(), 3u);
  EXPECT_GT(list.value().elapsed.count(), 0);

  auto missing = c->get(base() + "/nowhere");
  ASSERT_TRUE(missing.is_ok());
  EXPECT_EQ(missing.value().status, 404);
  EXPECT_EQ(missing.value().body, R"({"error":"not found"})");

  auto redirect = c->get(base() + "/redirect");
  ASSERT_TRUE(redirect.is_ok());
  EXPECT_EQ(redirect.value().status, 302);
  HttpClientOptions follow = trusted();
  follow.follow_redirects = true;
  auto followed = client(follow)->get(base() + "/redirect");
  ASSERT_TRUE(followed.is_ok());
  EXPECT_EQ(followed.value().status, 200);
  EXPECT_EQ(followed.value().body, R"({"ok":true})");

  // A body exactly at the cap is read; one byte more fails as unreadable, connection made.
  HttpClientOptions capped = trusted();
  capped.max_body_bytes = 100'000;
  auto at_cap = client(capped)->get(base() + "/big?n=100000");
  ASSERT_TRUE(at_cap.is_ok());
  EXPECT_EQ(at_cap.value().body.size(), 100'000u);
  auto over = client(capped)->get(base() + "/big?n=10000000");
  ASSERT_TRUE(over.is_err());
  EXPECT_EQ(over.error().kind, HttpErrorKind::Decode);
  EXPECT_TRUE(over.error().connected);
}

TEST_F(HttpClientPeer, TlsIsVerifiedAgainstTheSystemStoreOrTheGivenCaAndTheHostName) {
  // The system's authorities do not know the test CA.
  auto untrusted = client({})->get(base() + "/api/node/list");
  ASSERT_TRUE(untrusted.is_err());
  EXPECT_EQ(untrusted.error().kind, HttpErrorKind::Transport);
  EXPECT_TRUE(untrusted.error().connected);

  // A certificate of the trusted CA that names another host.
  NodePeer elsewhere{"cloud-server.js",
                     {"--cert", other->server_cert.string(), "--key", other->server_key.string()}};
  HttpClientOptions o;
  o.ca_file = other->ca_cert;
  auto wrong_host = client(o)->get("https://127.0.0.1:" + std::to_string(elsewhere.port()) + "/api/node/list");
  ASSERT_TRUE(wrong_host.is_err());
  EXPECT_EQ(wrong_host.error().kind, HttpErrorKind::Transport);
  EXPECT_EQ(elsewhere.count_ev("request"), 0u);
  EXPECT_EQ(requests(), 0u);
}

TEST_F(HttpClientPeer, ErrorClassesAndWhetherAConnectionWasMade) {
  struct Case {
    std::string url;
    HttpErrorKind kind;
    bool connected;
  };
  ASSERT_TRUE(fx.command("ping", {{"port", fx.port()}, {"delay_ms", 3000}}));
  HttpClientOptions o = trusted();
  o.total_timeout = 400ms;
  auto c = client(o);
  const std::vector<Case> cases = {
      {base() + "/api/node/ping", HttpErrorKind::Timeout, true},
      {"https://127.0.0.1:" + std::to_string(dead_port()) + "/", HttpErrorKind::Connect, false},
      // A name no resolver can be asked for (a label over 63 characters): it fails here, with
      // no query leaving the machine.
      {"https://" + std::string(64, 'a') + ".invalid/", HttpErrorKind::Connect, false},
      {"ftp://127.0.0.1:" + std::to_string(fx.port()) + "/", HttpErrorKind::RefusedUrl, false},
      {"file:///etc/passwd", HttpErrorKind::RefusedUrl, false},
      {"https://user:secret@127.0.0.1:" + std::to_string(fx.port()) + "/api/node/list",
       HttpErrorKind::RefusedUrl, false},
      {"https://", HttpErrorKind::RefusedUrl, false},
      {"", HttpErrorKind::RefusedUrl, false},
  };
  for (const auto& k : cases) {
    auto r = c->get(k.url);
    ASSERT_TRUE(r.is_err()) << k.url;
    EXPECT_EQ(r.error().kind, k.kind) << k.url << ": " << r.error().message;
    EXPECT_EQ(r.error().connected, k.connected) << k.url;
  }
  // Nothing but the timed-out ping reached the server (on a busy machine even that one may run
  // out of time before its request is sent).
  EXPECT_LE(requests(), 1u);
}

TEST_F(HttpClientPeer, TheTotalLimitHoldsAgainstAServerThatTricklesOneByteASecond) {
  RawServer trickle([](int c) {
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 10; ++i) {
      if (::send(c, "x", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(1s);
    }
  });
  HttpClientOptions o;
  o.total_timeout = 1500ms;
  auto start = std::chrono::steady_clock::now();
  auto r = client(o)->get("http://127.0.0.1:" + std::to_string(trickle.port()) + "/");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout);
  EXPECT_TRUE(r.error().connected);
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 6s);  // the trickle would go on for 10 s

  // A server that closes before a whole answer: a transport failure after connecting.
  RawServer rude([](int c) {
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    (void)::send(c, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", 44, MSG_NOSIGNAL);
  });
  auto cut = client(o)->get("http://127.0.0.1:" + std::to_string(rude.port()) + "/");
  ASSERT_TRUE(cut.is_err());
  EXPECT_EQ(cut.error().kind, HttpErrorKind::Transport);
  EXPECT_TRUE(cut.error().connected);
}

TEST_F(HttpClientPeer, ReuseOnKeepsTheConnectionReuseOffOpensOneEachTimeAlsoFromManyThreads) {
  auto conns = [&](std::size_t from) {
    std::set<int> ids;
    auto all = fx.reports();
    std::size_t seen = 0;
    for (const auto& r : all) {
      if (r.value("ev", "") != "request") continue;
      if (seen++ >= from) ids.insert(r.value("conn", 0));
    }
    return ids;
  };
  auto reuse = client(trusted());
  for (int i = 0; i < 3; ++i) {
    auto r = reuse->get(base() + "/api/node/ping");
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.value().new_connections, i == 0 ? 1 : 0);
  }
  ASSERT_TRUE(testing::wait_until([&] { return requests() == 3; }, 30s));
  EXPECT_EQ(conns(0).size(), 1u);

  HttpClientOptions fresh_o = trusted();
  fresh_o.reuse_connections = false;
  auto fresh = client(fresh_o);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2; ++i) {
        auto r = fresh->get(base() + "/api/node/ping");
        if (r.is_ok() && r.value().status == 200 && r.value().new_connections == 1) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  ASSERT_TRUE(testing::wait_until([&] { return requests() == 19; }, 30s));
  EXPECT_EQ(conns(3).size(), 16u);
}

}  // namespace
}  // namespace sorvane::net
