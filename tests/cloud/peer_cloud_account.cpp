// The account read and the verification e-mail against the HTTPS cloud fixture (a certificate
// made here): every status and error code the service may answer, the time-out that is
// "unreachable" for the read but "no_answer" for the e-mail, a refused connection, the endpoint
// trimming, and the requests that are never made.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "cloud/cloud_account.hpp"
#include "support/forensic_capture.hpp"
#include "support/node_peer.hpp"
#include "support/test_env.hpp"
#include "support/test_tls.hpp"

namespace sorvane::cloud {
namespace {

using namespace std::chrono_literals;
using testing::NodePeer;
using Json = nlohmann::json;

const std::string kKey = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhY2N0LTcifQ.c2ln";

class CloudAccountPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testing::TempDir();
    certs = new testing::TestCertificates(testing::make_test_certificates(dir->path(), "IP:127.0.0.1"));
  }
  static void TearDownTestSuite() {
    delete certs;
    delete dir;
  }
  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(fx.port()); }
  AccountHttp http() const {
    AccountHttp h;
    h.ca_file = certs->ca_cert;
    h.account_timeout = 1500ms;
    h.verification_timeout = 1500ms;
    return h;
  }
  void route(const std::string& method, const std::string& path, int status, const Json& body, int delay_ms = 0) {
    Json c = {{"method", method}, {"path", path}, {"status", status}, {"delay_ms", delay_ms}};
    if (body.is_string()) c["body"] = body; else c["json"] = body;
    ASSERT_TRUE(fx.command("route", c));
  }
  // The fixture's reports reach us on their own reader thread: a round trip through its command
  // queue makes sure every request it saw so far has been read.
  std::vector<Json> requests() {
    EXPECT_TRUE(fx.command("flush"));
    std::vector<Json> out;
    for (const auto& r : fx.reports()) {
      if (r.value("ev", "") == "request") out.push_back(r);
    }
    return out;
  }
  CloudState state(const std::string& endpoint, std::optional<std::string> key = kKey) {
    return CloudState(dir->path() / "unused.bin", CloudConfig{endpoint, std::move(key), std::nullopt});
  }

  static testing::TempDir* dir;
  static testing::TestCertificates* certs;
  NodePeer fx{"cloud-server.js", {"--cert", certs->server_cert.string(), "--key", certs->server_key.string(), "--nodes", "0"}};
  testing::ForensicCapture log;
};
testing::TempDir* CloudAccountPeer::dir = nullptr;
testing::TestCertificates* CloudAccountPeer::certs = nullptr;

TEST_F(CloudAccountPeer, AccountReadPassesBothBodiesOnWithTheKeyAndTheTrimmedEndpoint) {
  route("GET", "/api/me", 200, Json{{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}});
  auto s = state(endpoint() + "///");
  auto before = now_epoch_seconds();
  AccountRead r = read_cloud_account(s, http());
  EXPECT_EQ(account_read_json(r).dump().substr(0, 24), R"({"outcome":"ok","fetched)");
  ASSERT_TRUE(r.fetched_at);
  EXPECT_GE(*r.fetched_at, before);
  auto j = account_read_json(r);
  EXPECT_EQ(j["detail"], nullptr);
  EXPECT_EQ(j["me"].dump(), R"({"alpha":{"a":1,"b":2},"zeta":1})");  // keys sorted
  EXPECT_EQ(j["summary"]["plan"], "pro");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/api/me");
  EXPECT_EQ(reqs[1]["path"], "/api/cloud/summary");
  for (const auto& q : reqs) EXPECT_EQ(q["auth"], "Bearer " + kKey);
  EXPECT_TRUE(log.contains("[cloud] account read → ok"));
}

TEST_F(CloudAccountPeer, AccountReadOutcomeTable) {
  struct Case {
    const char* name;
    const char* path;  // the failing route
    int status;
    Json body;
    const char* outcome;
    std::optional<std::string> detail;
    std::size_t requests;
  };
  const Case cases[] = {
      {"401 expired", "/api/me", 401, Json{{"error", "AUTH_TOKEN_EXPIRED"}}, "unauthorized", "http 401 AUTH_TOKEN_EXPIRED", 1},
      {"401 invalid", "/api/me", 401, Json{{"error", "AUTH_TOKEN_INVALID"}}, "unauthorized", "http 401 AUTH_TOKEN_INVALID", 1},
      {"401 no body", "/api/me", 401, "", "bad_response", "http 401", 1},
      {"401 lower-case code", "/api/me", 401, Json{{"error", "auth expired"}}, "bad_response", "http 401", 1},
      {"401 other code", "/api/me", 401, Json{{"error", "OTHER_CODE"}}, "bad_response", "http 401 OTHER_CODE", 1},
      {"401 code too long", "/api/me", 401, Json{{"error", std::string(49, 'A')}}, "bad_response", "http 401", 1},
      {"401 code of 48", "/api/me", 401, Json{{"error", std::string(48, 'A')}}, "bad_response", "http 401 " + std::string(48, 'A'), 1},
      {"403 restricted", "/api/me", 403, Json{{"error", "ACCOUNT_RESTRICTED"}, {"reason", "billing\nhold"}}, "restricted", "billing\nhold", 1},
      {"403 restricted no reason", "/api/me", 403, Json{{"error", "ACCOUNT_RESTRICTED"}, {"reason", 5}}, "restricted", std::nullopt, 1},
      {"403 unverified", "/api/me", 403, Json{{"error", "EMAIL_NOT_VERIFIED"}}, "unverified", std::nullopt, 1},
      {"403 other", "/api/me", 403, Json{{"error", "NOPE"}}, "bad_response", "http 403 NOPE", 1},
      {"500", "/api/me", 500, Json{{"error", "BOOM"}}, "bad_response", "http 500", 1},
      {"200 not json", "/api/me", 200, "<html>", "bad_response", "body is not json", 1},
      {"summary 404", "/api/cloud/summary", 404, "", "bad_response", "http 404", 2},
      {"summary times out", "/api/cloud/summary", 200, Json::object(), "unreachable", "timeout", 2},
      {"204 empty", "/api/me", 204, "", "bad_response", "body is not json", 1},
  };
  auto s = state(endpoint());
  for (const auto& c : cases) {
    route("GET", "/api/me", 200, Json::object());
    route("GET", "/api/cloud/summary", 200, Json::object());
    route("GET", c.path, c.status, c.body, std::string(c.name) == "summary times out" ? 4000 : 0);
    std::size_t before = requests().size();
    AccountRead r = read_cloud_account(s, http());
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.detail, c.detail) << c.name;
    EXPECT_FALSE(r.me) << c.name;
    EXPECT_FALSE(r.summary) << c.name;
    EXPECT_FALSE(r.fetched_at) << c.name;
    EXPECT_EQ(requests().size() - before, c.requests) << c.name;
  }
  // The server's reason text is escaped in the log line.
  EXPECT_TRUE(log.contains("[cloud] account read → restricted (billing\\nhold)"));
  EXPECT_TRUE(log.contains("[cloud] account read → unverified"));
  EXPECT_TRUE(log.contains("[cloud] account read → unauthorized (http 401 AUTH_TOKEN_EXPIRED)"));
}

TEST_F(CloudAccountPeer, VerificationOutcomeTable) {
  struct Case {
    int status;
    Json body;
    const char* outcome;
    std::optional<std::uint64_t> retry_after_ms;
    const char* detail;
  };
  const Case cases[] = {
      {200, Json{{"error", "VERIFY_COOLDOWN"}}, "sent", std::nullopt, "http 200 VERIFY_COOLDOWN"},
      {200, "not json", "sent", std::nullopt, "http 200"},
      {204, "", "bad_response", std::nullopt, "http 204"},
      {400, Json{{"error", "VERIFY_NO_EMAIL"}}, "no_email", std::nullopt, "http 400 VERIFY_NO_EMAIL"},
      {400, Json{{"error", "OTHER"}}, "bad_response", std::nullopt, "http 400 OTHER"},
      {401, Json{{"error", "AUTH_TOKEN_INVALID"}}, "unauthorized", std::nullopt, "http 401 AUTH_TOKEN_INVALID"},
      {409, Json{{"error", "VERIFY_ALREADY_VERIFIED"}}, "already_verified", std::nullopt, "http 409 VERIFY_ALREADY_VERIFIED"},
      {429, Json{{"error", "VERIFY_COOLDOWN"}, {"retry_after_ms", 30000}}, "cooldown", 30000, "http 429 VERIFY_COOLDOWN"},
      {429, Json{{"error", "VERIFY_COOLDOWN"}, {"retry_after_ms", 0}}, "cooldown", 0, "http 429 VERIFY_COOLDOWN"},
      {429, Json{{"error", "VERIFY_COOLDOWN"}, {"retry_after_ms", -1}}, "cooldown", std::nullopt, "http 429 VERIFY_COOLDOWN"},
      {429, Json{{"error", "VERIFY_COOLDOWN"}, {"retry_after_ms", 2.5}}, "cooldown", std::nullopt, "http 429 VERIFY_COOLDOWN"},
      {429, Json{{"error", "VERIFY_COOLDOWN"}, {"retry_after_ms", "30000"}}, "cooldown", std::nullopt, "http 429 VERIFY_COOLDOWN"},
      {429, Json{{"error", "VERIFY_COOLDOWN"}}, "cooldown", std::nullopt, "http 429 VERIFY_COOLDOWN"},
      {429, Json{{"error", "SLOW_DOWN"}}, "rate_limited", std::nullopt, "http 429 SLOW_DOWN"},
      {429, "", "rate_limited", std::nullopt, "http 429"},
      {502, Json{{"error", "VERIFY_SEND_FAILED"}}, "send_failed", std::nullopt, "http 502 VERIFY_SEND_FAILED"},
      {503, Json{{"error", "VERIFY_SEND_FAILED"}}, "bad_response", std::nullopt, "http 503 VERIFY_SEND_FAILED"},
  };
  auto s = state(endpoint() + "/");
  for (const auto& c : cases) {
    route("POST", "/api/auth/email-verification/send", c.status, c.body);
    VerificationResend r = resend_verification(s, http());
    EXPECT_EQ(r.outcome, c.outcome) << c.status << " " << c.body.dump();
    EXPECT_EQ(r.retry_after_ms, c.retry_after_ms) << c.status << " " << c.body.dump();
    EXPECT_EQ(r.detail, c.detail) << c.status << " " << c.body.dump();
  }
  for (const auto& q : requests()) {
    EXPECT_EQ(q["method"], "POST");
    EXPECT_EQ(q["auth"], "Bearer " + kKey);
    EXPECT_EQ(q["body"], "{}");
  }
  EXPECT_EQ(verification_resend_json({"cooldown", 30000, "x"}).dump(), R"({"outcome":"cooldown","retry_after_ms":30000})");
  EXPECT_TRUE(log.contains("[cloud] verification resend → cooldown (http 429 VERIFY_COOLDOWN)"));
}

TEST_F(CloudAccountPeer, TimeOutAndRefusedConnectionAndNothingToAskWith) {
  // A service that answers too late: the read is unreachable, the e-mail may have gone out.
  route("GET", "/api/me", 200, Json::object(), 4000);
  route("POST", "/api/auth/email-verification/send", 200, Json::object(), 4000);
  auto slow = state(endpoint());
  AccountRead r = read_cloud_account(slow, http());
  EXPECT_EQ(r.outcome, "unreachable");
  EXPECT_EQ(r.detail, "timeout");
  VerificationResend v = resend_verification(slow, http());
  EXPECT_EQ(v.outcome, "no_answer");
  EXPECT_EQ(v.detail, "timeout");

  // Nothing listens: the connection is refused.
  auto closed = state("https://127.0.0.1:9");
  r = read_cloud_account(closed, http());
  EXPECT_EQ(r.outcome, "unreachable");
  EXPECT_EQ(r.detail, "connect");
  v = resend_verification(closed, http());
  EXPECT_EQ(v.outcome, "unreachable");
  EXPECT_EQ(v.detail, "connect");

  // A body over the reader's cap could not be taken in.
  ASSERT_TRUE(fx.command("route", {{"method", "GET"}, {"path", "/api/me"}, {"bytes", 10 << 20}}));
  // Room enough to take in the cap's worth on a busy machine, so the cap, not the clock, ends it.
  AccountHttp roomy = http();
  roomy.account_timeout = 30s;
  r = read_cloud_account(slow, roomy);
  EXPECT_EQ(r.outcome, "unreachable");
  EXPECT_EQ(r.detail, "decode");

  // No endpoint (only slashes) or no key: answered at once, nothing asked, nothing logged.
  std::size_t asked = requests().size();
  testing::ForensicCapture quiet;
  auto slashes = state("///");
  auto keyless = state(endpoint(), std::nullopt);
  EXPECT_EQ(account_read_json(read_cloud_account(slashes, http())).dump(),
            R"({"outcome":"no_endpoint","fetched_at":null,"detail":null,"me":null,"summary":null})");
  EXPECT_EQ(read_cloud_account(keyless, http()).outcome, "no_key");
  EXPECT_EQ(verification_resend_json(resend_verification(slashes, http())).dump(),
            R"({"outcome":"no_endpoint","retry_after_ms":null})");
  EXPECT_EQ(resend_verification(keyless, http()).outcome, "no_key");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(requests().size(), asked);
  EXPECT_TRUE(quiet.lines().empty());

  // A stored refusal does not stop the read.
  CloudState refused(dir->path() / "unused.bin", CloudConfig{endpoint(), kKey, std::string("auth:expired")});
  route("GET", "/api/me", 200, Json::object());
  EXPECT_EQ(read_cloud_account(refused, http()).outcome, "ok");
}

// A plain-HTTP listener on the loopback that keeps every request it is sent and answers 401.
class PlainListener {
 public:
  PlainListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string req;
        char buf[2048];
        while (req.find("\r\n\r\n") == std::string::npos) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 2000) <= 0) break;
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard lock(mu_);
          requests_.push_back(req);
        }
        std::string_view answer = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~PlainListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The key is a bearer header: over plain HTTP it goes only to this machine. "0.0.0.0" reaches the
// same loopback listener but does not name this machine, so nothing is sent there.
TEST_F(CloudAccountPeer, TheKeyNeverTravelsInClearTextToAnotherMachine) {
  PlainListener plain;
  std::string port = std::to_string(plain.port());

  auto elsewhere = state("http://0.0.0.0:" + port + "/");
  AccountRead r = read_cloud_account(elsewhere, http());
  EXPECT_EQ(r.outcome, "unreachable");
  EXPECT_EQ(r.detail, "INSECURE_ENDPOINT");
  VerificationResend v = resend_verification(elsewhere, http());
  EXPECT_EQ(v.outcome, "unreachable");
  EXPECT_EQ(v.retry_after_ms, std::nullopt);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(log.contains("[cloud] account read → unreachable (INSECURE_ENDPOINT)"));
  EXPECT_TRUE(log.contains("[cloud] verification resend → unreachable (INSECURE_ENDPOINT)"));

  // Plain HTTP to this machine is still asked, with the key.
  auto local = state("http://127.0.0.1:" + port);
  EXPECT_EQ(read_cloud_account(local, http()).outcome, "bad_response");
  EXPECT_EQ(resend_verification(local, http()).outcome, "bad_response");
  auto seen = plain.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("GET /api/me "), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("Bearer " + kKey), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find("POST /api/auth/email-verification/send "), std::string::npos) << seen[1];
}

// With a proxy in the environment (a recording one here), a request that carries the key over
// plain http goes direct; an https one still takes the user's proxy, which only sees the tunnel.
TEST_F(CloudAccountPeer, AKeyOverPlainHttpNeverGoesThroughAProxy) {
  PlainListener service;
  PlainListener proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  testing::ScopedEnv http_proxy{"http_proxy", proxy_url};
  testing::ScopedEnv https_proxy{"https_proxy", proxy_url};
  testing::ScopedEnv all_proxy{"all_proxy", proxy_url};
  testing::ScopedEnv no_proxy{"no_proxy", std::nullopt};
  testing::ScopedEnv no_proxy_upper{"NO_PROXY", std::nullopt};

  auto local = state("http://127.0.0.1:" + std::to_string(service.port()));
  EXPECT_EQ(read_cloud_account(local, http()).outcome, "bad_response");
  EXPECT_EQ(resend_verification(local, http()).outcome, "bad_response");
  ASSERT_EQ(service.requests().size(), 2u);
  EXPECT_NE(service.requests()[0].find("Bearer " + kKey), std::string::npos);

  auto secure = state(endpoint());
  EXPECT_EQ(read_cloud_account(secure, http()).outcome, "unreachable");
  auto tunnelled = proxy.requests();
  ASSERT_EQ(tunnelled.size(), 1u) << "the proxy saw a plain request";
  EXPECT_EQ(tunnelled[0].rfind("CONNECT 127.0.0.1:" + std::to_string(fx.port()) + " ", 0), 0u) << tunnelled[0];
  EXPECT_EQ(tunnelled[0].find(kKey), std::string::npos);
}

}  // namespace
}  // namespace sorvane::cloud
