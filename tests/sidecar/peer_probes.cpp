// The loopback probes against real listeners: the GET against a raw TCP server of the test
// (nothing sent, a normal answer, an endless one, silence, a closed port), the health wait, the
// adoption probe against the speech server fixture, the port reclaim and the listener lookup.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <functional>
#include <thread>

#include "net/socketio_client.hpp"
#include "platform/processes.hpp"
#include "sidecar/adopt.hpp"
#include "sidecar/io.hpp"
#include "sidecar/local_http.hpp"
#include "sidecar_peers.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace sorvane::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

using peers::RawServer;
using peers::read_request;
using peers::send_all;

// One test covers three peers: a normal answer is parsed into status and body, while a peer that
// closes at once and a peer that answers with something other than HTTP both come back as a
// successful reply with status 0 and an empty body, not as an error.
TEST(LocalGet, AgainstARawServer) {
  std::string seen_request;
  // The handler keeps the raw request bytes so the exact wire form the client sends can be
  // compared once the call returns.
  RawServer normal([&](int fd) {
    seen_request = read_request(fd);
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}");
  });
  auto r = http_get_local("127.0.0.1", normal.port(), "/api/health", 1s);
  ASSERT_TRUE(r.is_ok()) << r.error();
  EXPECT_EQ(r.value(), (LocalHttpReply{200, "{\"ok\":true}"}));
  // The expected request fixes the wire form: a Host header naming the dialled address and port,
  // Accept of any type, Connection: close, and a blank line that ends the head.
  EXPECT_EQ(seen_request, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(normal.port()) +
                              "\r\nAccept: */*\r\nConnection: close\r\n\r\n");

  RawServer mute([](int) {});  // closes without a byte
  r = http_get_local("127.0.0.1", mute.port(), "/", 1s);
  ASSERT_TRUE(r.is_ok()) << r.error();
  // Status 0 with an empty body means the connection opened but no HTTP answer came; the next case
  // shows that a non-HTTP answer gives the same reply.
  EXPECT_EQ(r.value(), (LocalHttpReply{0, ""}));

  // The handler reads the request before it answers, so the client's write has completed when the
  // banner comes back.
  RawServer not_http([](int fd) {
    (void)read_request(fd);
    send_all(fd, "SSH-2.0-OpenSSH_9.2\r\n");
  });
  r = http_get_local("127.0.0.1", not_http.port(), "/", 1s);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r.value(), (LocalHttpReply{0, ""}));
}

// The server claims a body of 1073741824 bytes and then streams 4096-byte blocks. The reader must
// stop near kAnswerCap and hang up, and the server's loop then ends when send returns zero or
// less.
TEST(LocalGet, AnEndlessAnswerIsCut) {
  std::atomic<std::size_t> sent{0};
  RawServer endless([&](int fd) {
    (void)read_request(fd);
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
    std::string block(4096, 'b');
    // 4096 blocks of 4096 bytes make 16 MiB, the most the handler will send even if the reader
    // never hangs up.
    for (int i = 0; i < 4096; ++i) {  // up to 16 MiB, until the reader hangs up
      ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  auto r = http_get_local("127.0.0.1", endless.port(), "/", 2s);
  ASSERT_TRUE(r.is_ok()) << r.error();
  EXPECT_EQ(r.value().status, 200);
  // head is the length of the status line and headers; adding it to the body size gives the total
  // bytes read, so the two bounds put the cut past the cap but within one 4096-byte block of it.
  const std::size_t head = std::string("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n").size();
  EXPECT_GT(r.value().body.size() + head, kAnswerCap);
  EXPECT_LE(r.value().body.size() + head, kAnswerCap + 4096);
  // Every byte kept in the body must be 'b', which shows the head was split off whole and nothing
  // else was mixed into the body.
  EXPECT_EQ(r.value().body.find_first_not_of('b'), std::string::npos);
}

TEST(LocalGet, SilenceAfterConnectingIsAnEmptyAnswerAndAClosedPortAnError) {
  std::atomic<bool> release{false};
  RawServer silent([&](int fd) {
    (void)read_request(fd);
    // Only a status line is sent, with no end of headers, yet the reply below is status 200 with
    // an empty body once the 300 ms limit runs out.
    send_all(fd, "HTTP/1.1 200 OK\r\n");  // and then nothing more
    while (!release) std::this_thread::sleep_for(10ms);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = http_get_local("127.0.0.1", silent.port(), "/", 300ms);
  // The flag is set right after the call so the handler thread can leave its loop and the
  // RawServer can be torn down.
  release = true;
  ASSERT_TRUE(r.is_ok()) << r.error();
  EXPECT_EQ(r.value(), (LocalHttpReply{200, ""}));
  // The 5 s bound proves that the 300 ms limit ended the read, because release is only set after
  // the call has returned.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // the server would stay silent until released

  // free_port gives a port with nothing listening, so the connect fails and the error text carries
  // the OS message and errno 111.
  auto closed = http_get_local("127.0.0.1", peers::free_port(), "/", 1s);
  ASSERT_TRUE(closed.is_err());
  EXPECT_EQ(closed.error(), "Connection refused (os error 111)");
}

// A fixture server started the way the bring-up starts it, ended with the test.
struct Server {
  // Each Server has its own TempDir, so the runtime under bin and the data and db paths under data
  // never collide between servers.
  TempDir dir;
  spawn::Started started;
  // Stays zero until the constructor picks a free port, which is then handed to the spawn.
  std::uint16_t port = 0;

  Server() {
    port = peers::free_port();
    SpawnInputs in;
    in.node = peers::fake_runtime(dir / "bin", "node", "22.14.0").string();
    in.script = peers::fixture_script();
    in.port = port;
    in.data_dir = dir / "data";
    in.db_path = dir / "data" / "db";
    // spawn_sidecar returns a variant. Only a spawn::Started outcome is kept; any other outcome
    // records a failure with its variant index and leaves started empty, which the tests check
    // through started.child before they go on.
    auto outcome = spawn_sidecar(in);
    if (auto* s = std::get_if<spawn::Started>(&outcome)) {
      started = std::move(*s);
    } else {
      ADD_FAILURE() << "fixture did not start: outcome " << outcome.index();
    }
  }
  // The child is killed and waited for only if it started, while release_sidecar_job runs in both
  // cases.
  ~Server() {
    if (started.child) kill_and_wait(*started.child);
    release_sidecar_job();
  }
};

// The environment makes the fixture answer health with 503 for 1500 ms. wait_healthy must keep
// polling through those answers, so it succeeds after at least 1 s and well before its 60 s limit.
TEST(Health, WaitsThroughA503AndGivesUpOnAClosedPort) {
  ScopedEnv mode("SORVANE_FIXTURE_MODE", "health-503");
  ScopedEnv ms("SORVANE_FIXTURE_503_MS", "1500");
  Server server;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_healthy("127.0.0.1", server.port, 60s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1s);  // it did wait for the 503s to end
  EXPECT_LT(took, 10s);

  t0 = std::chrono::steady_clock::now();
  // With nothing listening, wait_healthy uses up the whole 700 ms limit and returns false; the
  // upper bound allows up to 4 s of overrun from the last try.
  EXPECT_FALSE(wait_healthy("127.0.0.1", peers::free_port(), 700ms));
  took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 700ms + 4s);
}

// Each case starts a fresh fixture with its own mode and reported script. It then checks the
// verdict and that exactly one probe line was logged, with the server's port put in place of
// {port}.
TEST(Adopt, TheProbeAgainstTheFixture) {
  const std::string script = peers::fixture_script().string();
  std::string backslashed = script;
  // The cases built from these variants show that the script comparison ignores slash style and a
  // trailing separator, but not letter case.
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  std::string upper = script;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  const std::string adoptable = "[sidecar] probe: socket.io + /api/health ok (our server.js) → AdoptableSorvane";
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    std::optional<std::string> reported;  // SORVANE_FIXTURE_SCRIPT
    std::optional<fs::path> expected;
    ProbeVerdict verdict;
    std::string line;
  } cases[] = {
      {"same script", std::nullopt, std::nullopt, peers::fixture_script(), ProbeVerdict::AdoptableSorvane, adoptable},
      {"trailing separator", std::nullopt, std::nullopt, fs::path(script + "/"), ProbeVerdict::AdoptableSorvane,
       adoptable},
      {"other slash style", std::nullopt, backslashed + "\\", peers::fixture_script(),
       ProbeVerdict::AdoptableSorvane, adoptable},
      {"no script compared", std::nullopt, "/elsewhere/server.js", std::nullopt, ProbeVerdict::AdoptableSorvane,
       adoptable},
      {"letter case differs", std::nullopt, upper, peers::fixture_script(), ProbeVerdict::ForeignOrDead,
       "[sidecar] probe: a Sorvane is on :{port} but it runs a DIFFERENT server (reported=" + upper +
           " expected=" + script + ") → ForeignOrDead, will reclaim the port"},
      {"no script field", std::nullopt, "-", peers::fixture_script(), ProbeVerdict::ForeignOrDead,
       "[sidecar] probe: a Sorvane is on :{port} but it runs a DIFFERENT server (reported=<no script field — "
       "pre-2026-07-27 build> expected=" + script + ") → ForeignOrDead, will reclaim the port"},
      {"plain HTTP", "foreign", std::nullopt, peers::fixture_script(), ProbeVerdict::ForeignOrDead,
       "[sidecar] probe: no socket.io on :port → ForeignOrDead"},
      {"unhealthy", "health-503", std::nullopt, peers::fixture_script(), ProbeVerdict::ForeignOrDead,
       "[sidecar] probe: socket.io alive but /api/health not Sorvane → ForeignOrDead"},
  };
  // Set once, outside the loop: 600000 ms keeps health at 503 for the whole probe in the unhealthy
  // case.
  ScopedEnv long_503("SORVANE_FIXTURE_503_MS", "600000");
  for (const auto& c : cases) {
    // Both ScopedEnv values last for one pass of the loop; cases that keep the fixture's default
    // pass nullopt.
    ScopedEnv mode("SORVANE_FIXTURE_MODE", c.mode);
    ScopedEnv reported("SORVANE_FIXTURE_SCRIPT", c.reported);
    Server server;
    ASSERT_TRUE(server.started.child) << c.name;
    LogCapture log;
    EXPECT_EQ(adopt_probe("127.0.0.1", server.port, c.expected), c.verdict) << c.name;
    std::string line = c.line;
    // "{port}" is 6 characters, so only the placeholder is swapped for the port. The plain HTTP
    // line spells ":port" without braces and is compared as written.
    if (auto at = line.find("{port}"); at != std::string::npos) line.replace(at, 6, std::to_string(server.port));
    std::vector<std::string> probe_lines;
    for (const auto& e : log.entries()) {
      if (e.starts_with("[sidecar] probe:")) probe_lines.push_back(e);
    }
    // Comparing the whole filtered list requires exactly one probe line for each probe, neither
    // none nor repeats.
    EXPECT_EQ(probe_lines, std::vector<std::string>{line}) << c.name;
  }
}

// Over the socket.io client, the fixture answers pc:register with an ack that carries fixed token,
// pcid and short_code values.
TEST(Fixture, RegistersThisPcOverTheWebSocketTransport) {
  Server server;
  ASSERT_TRUE(server.started.child);
  net::SocketIoOptions opts;
  opts.url = "http://127.0.0.1:" + std::to_string(server.port);
  auto client = net::SocketIoClient::create(opts);
  auto connected = client->connect();
  ASSERT_TRUE(connected.is_ok()) << connected.error();
  // The promise carries the ack's first argument, or a default Json when the ack has none, from
  // the client's callback to the test thread.
  std::promise<util::Json> ack;
  ASSERT_TRUE(client->emit_with_ack("pc:register", util::Json{{"device_name", "test"}}, 5s,
                                    [&](const net::SocketIoPayload& p) {
                                      ack.set_value(p.args.empty() ? util::Json() : p.args[0]);
                                    }));
  auto answer = ack.get_future();
  // The future's own 5 s bound keeps the test from hanging if the ack never arrives.
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  util::Json a = answer.get();
  EXPECT_EQ(a.value("token", ""), "token-1");
  EXPECT_EQ(a.value("pcid", ""), "123456789");
  EXPECT_EQ(a.value("short_code", ""), "ABC123");
  client->disconnect();
}

// With no listener the probe still says ForeignOrDead, and it logs one line saying that no
// listening socket is visible for this user.
TEST(Adopt, NothingListeningIsForeignOrDead) {
  LogCapture log;
  std::uint16_t port = peers::free_port();
  EXPECT_EQ(adopt_probe("127.0.0.1", port, std::nullopt), ProbeVerdict::ForeignOrDead);
  EXPECT_EQ(testing::count_containing(log.entries(), "[sidecar] probe: the listener on :" + std::to_string(port) +
                                                         " is not this user's (no listening socket is visible)"),
            1u);
}

// reclaim_port finds the pid listening on the port, checks that its image is node, kills it with
// SIGKILL, and logs a KILL line before and after. A second call finds no listener and fails.
TEST(Reclaim, KillsTheNodeServerHoldingThePort) {
  Server server;
  ASSERT_TRUE(server.started.child);
  std::uint32_t pid = server.started.child->pid();
  // The scan must name the spawned child itself, so the kill reaches the process that holds the
  // port.
  EXPECT_EQ(listening_pid("127.0.0.1", server.port), pid);
  EXPECT_EQ(process_image_name(pid), "node");
  EXPECT_TRUE(listener_belongs_to_user("127.0.0.1", server.port));
  LogCapture log;
  auto r = reclaim_port("127.0.0.1", server.port);
  ASSERT_TRUE(r.is_ok()) << r.error();
  auto ended = server.started.child->wait_for(2s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  auto entries = log.entries();
  std::string p = std::to_string(server.port);
  std::string id = std::to_string(pid);
  EXPECT_EQ(testing::count_containing(
                entries, "[sidecar] [KILL] clearing :" + p + " LISTENING owner pid=" + id + " name=node (adopt probe said foreign)"),
            1u);
  EXPECT_EQ(testing::count_containing(entries, "[sidecar] [KILL] :" + p + " cleared (killed pid=" + id + " node)"), 1u);
  EXPECT_EQ(listening_pid("127.0.0.1", server.port), std::nullopt);
  auto again = reclaim_port("127.0.0.1", server.port);
  ASSERT_TRUE(again.is_err());
  EXPECT_EQ(again.error(), "no LISTENING pid on :" + p);
}

// The test process owns this listener and its executable name is not a Node image, so reclaim must
// refuse and leave the socket listening.
TEST(Reclaim, RefusesAListenerThatIsNotNode) {
  RawServer own([](int) {});
  std::string name = platform::process_exe_name(static_cast<std::uint32_t>(::getpid())).value_or("?");
  // This precondition guards the test: if the test binary's name looked like node, the refusal
  // path would not run.
  ASSERT_FALSE(is_node_image(name));
  LogCapture log;
  auto r = reclaim_port("127.0.0.1", own.port());
  ASSERT_TRUE(r.is_err());
  std::string p = std::to_string(own.port());
  std::string id = std::to_string(::getpid());
  EXPECT_EQ(r.error(), "refusing to kill pid=" + id + " name=" + name + " on :" + p + " — not a recognisable Node process");
  EXPECT_EQ(testing::count_containing(log.entries(), "[sidecar] [KILL] REFUSED — pid=" + id + " name=" + name +
                                                         " on :" + p + " does not look like a Node process"),
            1u);
  // Still listening: the probe and the reclaim left it alone.
  EXPECT_TRUE(http_get_local("127.0.0.1", own.port(), "/", 1s).is_ok());
}

TEST(Listener, AnIpv6WildcardListenerIsFound) {
  RawServer wildcard([](int) {}, /*ipv6_wildcard=*/true);
  auto sockets = platform::tcp_listeners(wildcard.port());
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0].local_address, "::");
  EXPECT_TRUE(sockets[0].ipv6);
  EXPECT_EQ(sockets[0].v6only, false);
  EXPECT_EQ(sockets[0].uid, platform::current_uid());
  EXPECT_EQ(listening_pid("127.0.0.1", wildcard.port()), static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(listener_belongs_to_user("127.0.0.1", wildcard.port()));
  // And it answers on the loopback, where the probes dial.
  EXPECT_TRUE(http_get_local("127.0.0.1", wildcard.port(), "/", 1s).is_ok());
}

// The kill goes through a pin of the process, after checking through that pin that it still
// holds the listener: a Node process that merely has the id the scan found (here: one that
// listens elsewhere) is never signalled, and an id whose process is gone cannot be pinned.
TEST(Reclaim, OnlyAPinnedProcessStillHoldingTheListenerIsSignalled) {
  Server holder;
  const std::uint16_t other_port = peers::free_port();
  peers::FixtureProcess other(other_port);  // not in the bring-up's job: the holder's start keeps it
  ASSERT_TRUE(holder.started.child);
  ASSERT_TRUE(other.ready());
  const std::uint32_t other_pid = other.child().pid();
  const std::string p = std::to_string(holder.port);
  LogCapture log;
  // The other node process's pid is paired with the holder's port. Through the pin the check sees
  // that this pid does not hold the port, so it refuses, and the other fixture keeps running and
  // answering.
  auto stranger = kill_port_holder(other_pid, "127.0.0.1", holder.port);
  ASSERT_TRUE(stranger.is_err());
  EXPECT_EQ(stranger.error(), "refusing to kill pid=" + std::to_string(other_pid) + " name=node — it no longer holds :" + p);
  EXPECT_EQ(testing::count_containing(log.entries(), "[sidecar] [KILL] REFUSED — pid=" + std::to_string(other_pid) +
                                                         " name=node no longer holds this user's listener on :" + p),
            1u);
  // try_wait returning false shows that the other fixture has not ended.
  EXPECT_FALSE(other.child().try_wait());
  EXPECT_TRUE(http_get_local("127.0.0.1", other_port, "/api/health", 2s).is_ok());

  // An ended and reaped process: its id pins nothing.
  auto ended = platform::start_child(platform::ChildSpec{.program = "true"});
  ASSERT_TRUE(ended.is_ok()) << ended.error();
  // The pid is read before wait reaps the child; afterwards pinning that id fails with errno 3 and
  // nothing is signalled.
  const std::uint32_t gone_pid = ended.value()->pid();
  (void)ended.value()->wait();
  auto gone = kill_port_holder(gone_pid, "127.0.0.1", holder.port);
  ASSERT_TRUE(gone.is_err());
  EXPECT_EQ(gone.error(), "could not pin pid=" + std::to_string(gone_pid) + " on :" + p +
                              " (No such process (os error 3)) — nothing was signalled");

  // The real holder passes both checks, and the result is the image name of the process that was
  // killed.
  auto killed = kill_port_holder(holder.started.child->pid(), "127.0.0.1", holder.port);
  ASSERT_TRUE(killed.is_ok()) << killed.error();
  EXPECT_EQ(killed.value(), "node");
  auto end = holder.started.child->wait_for(5s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->signal, SIGKILL);
  // The other fixture still runs after the holder's kill, so the signal went only to the pinned
  // holder.
  EXPECT_FALSE(other.child().try_wait());
}

// A pin stays with its process: once that process has ended it reports so, and after the end is
// collected a signal through the pin reaches nobody.
TEST(Pin, APinnedProcessIsNeverConfusedWithItsSuccessor) {
  auto child = platform::start_child(platform::ChildSpec{.program = "sleep", .args = {"600"}});
  ASSERT_TRUE(child.is_ok()) << child.error();
  // The pin is taken while the child is alive, which is what running() confirms next.
  auto pinned = platform::PinnedProcess::pin(child.value()->pid());
  ASSERT_TRUE(pinned.is_ok()) << pinned.error();
  EXPECT_TRUE(pinned.value().running());
  ASSERT_TRUE(child.value()->kill().is_ok());
  ASSERT_TRUE(child.value()->wait_for(5s));
  // Once the child has been killed and reaped, the pin reports it as not running, and a kill
  // through the pin fails with errno 3 rather than reaching any later process with the same id.
  EXPECT_FALSE(pinned.value().running());
  auto again = pinned.value().kill();
  ASSERT_TRUE(again.is_err());
  EXPECT_EQ(again.error(), "No such process (os error 3)");
}

// An IPv6 wildcard socket that takes IPv6 connections only is told apart: the loopback dial
// cannot reach it, so it is no listener of the port as far as the dial goes.
TEST(Listener, AnIpv6OnlyWildcardIsNotReachedByTheLoopbackDial) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int on = 1;
  // IPV6_V6ONLY is set before bind, the point at which the socket's address family behaviour is
  // fixed.
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  // The zeroed address leaves port 0, so the kernel picks a port, which getsockname then reads
  // back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(::listen(fd, 4), 0);
  std::uint16_t port = ntohs(a.sin6_port);
  auto sockets = platform::tcp_listeners(port);
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0].local_address, "::");
  EXPECT_EQ(sockets[0].v6only, true);
  EXPECT_TRUE(listener_facts("127.0.0.1", port).sockets.empty());
  EXPECT_EQ(listening_pid("127.0.0.1", port), std::nullopt);
  EXPECT_EQ(listening_pid("::1", port), static_cast<std::uint32_t>(::getpid()));
  ::close(fd);
}

}  // namespace
}  // namespace sorvane::sidecar
