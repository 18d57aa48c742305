// Real starts of the speech server fixture: the handshake, a port already held, an early exit
// with its last words, silence until the limit, what goes to the log, failed starts, and the
// backstop that ends the server with the program or with a newer child.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "forensic/app_dirs.hpp"
#include "platform/child_process.hpp"
#include "sidecar/io.hpp"
#include "sidecar/state.hpp"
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

struct Fixture {
  TempDir dir;
  // These initializers can use dir because members are built in declaration order and dir comes
  // first. Both fake runtimes go into dir/bin.
  fs::path fresh_node = peers::fake_runtime(dir / "bin", "fresh-node", "22.14.0");
  fs::path old_node = peers::fake_runtime(dir / "bin", "old-node", "20.11.0");

  // Builds the inputs for one start: the fresh runtime, the fixture script, data under home/data
  // with the database file inside it, and a 20 s handshake limit unless one is given.
  SpawnInputs inputs(std::uint16_t port, std::chrono::milliseconds limit = 20s) const {
    SpawnInputs in;
    in.node = fresh_node.string();
    in.script = peers::fixture_script();
    in.port = port;
    in.data_dir = dir / "home" / "data";
    in.db_path = in.data_dir / "sorvane.sqlite";
    in.handshake_timeout = limit;
    return in;
  }
};

// Ends a started server with the test.
struct Running {
  spawn::Started started;
  // Kills and reaps the child only when one is held, but releases the job in every case, so a
  // failed expectation leaves no bound backstop behind.
  ~Running() {
    if (started.child) kill_and_wait(*started.child);
    release_sidecar_job();
  }
};

std::string proc_file(std::uint32_t pid, const char* name) {
  // Read in binary and in full, since cmdline and environ separate their entries with NUL bytes
  // that must stay in the string.
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Spells each byte as two lowercase hex digits, high nibble first, so arbitrary bytes can travel
// in an environment variable; 0xff becomes ff and a newline becomes 0a.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Using unsigned char keeps bytes of 0x80 and above from going negative before the shift and
  // mask.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(Spawn, StartedWithTheAnnouncedPortAndItsCommandLine) {
  Fixture fx;
  std::uint16_t port = peers::free_port();
  std::string long_line(1000, 'x');
  // The fixture prints these bytes: a 1000-character line, a line of spaces, a line with two
  // invalid bytes, and a line ending in CR LF.
  ScopedEnv out_hex("SORVANE_FIXTURE_STDOUT_HEX",
                    hex(long_line + "\n   \n\xff\xfe not utf-8\nplain line\r\n"));
  LogCapture log;
  auto outcome = spawn_sidecar(fx.inputs(port));
  // On failure, the message shows the index of the alternative that came back instead.
  ASSERT_TRUE(std::holds_alternative<spawn::Started>(outcome)) << outcome.index();
  Running server{std::move(std::get<spawn::Started>(outcome))};
  EXPECT_EQ(server.started.port, port);
  EXPECT_TRUE(fs::is_directory(fx.dir / "home" / "data"));

  std::uint32_t pid = server.started.child->pid();
  std::string cmdline = proc_file(pid, "cmdline");
  // The explicit length 26 is needed because the literal holds NULs and would otherwise end at the
  // first one. The check is that the arguments follow the script path one entry each, with the
  // port last.
  EXPECT_NE(cmdline.find(peers::fixture_script().string() + std::string("\0--mode\0standalone\0--port\0", 26) +
                         std::to_string(port)),
            std::string::npos);
  std::string environ = proc_file(pid, "environ");
  for (const std::string& kv :
       std::vector<std::string>{"SORVANE_MODE=standalone", "SORVANE_PORT=" + std::to_string(port),
        "SORVANE_HOME=" + (fx.dir / "home" / "data").string(),
        "SORVANE_DB_PATH=" + (fx.dir / "home" / "data" / "sorvane.sqlite").string(),
        "SORVANE_LOG_PATH=" + forensic::diagnostic_file_path("server.log").string()}) {
    // Framing each pair with NULs makes it match a whole entry rather than part of a longer one.
    EXPECT_NE(environ.find(std::string(1, '\0') + kv + std::string(1, '\0')), std::string::npos) << kv;
  }

  auto entries = log.entries();
  // The spawn line names the runtime, the script, its arguments and SORVANE_HOME, and appears
  // exactly once.
  EXPECT_EQ(testing::count_containing(entries, "[sidecar] spawn: " + fx.fresh_node.string() + " " +
                                                   peers::fixture_script().string() +
                                                   " --mode standalone --port " + std::to_string(port) +
                                                   " SORVANE_HOME=" + (fx.dir / "home" / "data").string()),
            1u);
  // The pid in the job line is this child's, so the backstop was bound to this server.
  EXPECT_EQ(testing::count_containing(entries, "[sidecar] job: pid=" + std::to_string(pid) +
                                                   " bound to kill-on-close job (crash/force-kill backstop)"),
            1u);
  EXPECT_EQ(testing::count_containing(entries, "[sidecar] handshake: SORVANE_LISTENING port=" + std::to_string(port)),
            1u);
  // The server's own lines, logged before its handshake reached us: cut, blank skipped, the
  // invalid bytes replaced (reading went on past them), the line end removed.
  std::vector<std::string> server_lines;
  for (const auto& e : entries) {
    if (e.starts_with("[server] ")) server_lines.push_back(e);
  }
  // The 1000-character line keeps its first 300 characters plus an ellipsis, and each of the two
  // invalid bytes becomes one U+FFFD.
  EXPECT_EQ(server_lines, (std::vector<std::string>{"[server] " + std::string(300, 'x') + "…",
                                                    "[server] \uFFFD\uFFFD not utf-8", "[server] plain line"}));
  // The handshake line itself is consumed and never forwarded as a server line, not even after a
  // short wait.
  EXPECT_FALSE(log.wait_for("[server] SORVANE_LISTENING", 200ms));
}

TEST(Spawn, APortAlreadyHeldIsPortInUse) {
  Fixture fx;
  // Binding loopback with port 0 lets the kernel choose a free port, which getsockname then reads
  // back into a.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  LogCapture log;
  // The socket keeps listening through the whole start, so the server's own bind has to fail.
  auto outcome = spawn_sidecar(fx.inputs(ntohs(a.sin_port)));
  ::close(holder);
  EXPECT_TRUE(std::holds_alternative<spawn::PortInUse>(outcome)) << outcome.index();
  // A start that fails this way leaves no backstop bound.
  EXPECT_FALSE(sidecar_job_bound()) << "the backstop still holds the group of a reaped server";
  auto entries = log.entries();
  // The refusal may be seen on stderr or after the exit. The sum proves that exactly one of the
  // two lines was logged, once.
  EXPECT_EQ(testing::count_containing(entries, "[sidecar] handshake: child stderr EADDRINUSE → PortInUse") +
                testing::count_containing(entries, "[sidecar] handshake: exit + EADDRINUSE → PortInUse"),
            1u);
}

TEST(Spawn, AnEarlyExitGivesTheCodeAndTheLastLines) {
  Fixture fx;
  ScopedEnv mode("SORVANE_FIXTURE_MODE", "stderr-exit");
  ScopedEnv lines("SORVANE_FIXTURE_LINES", "7");
  const std::string tail_text =
      "stderr line 3 | stderr line 4 | stderr line 5 | stderr line 6 | stderr line 7";
  struct Case {
    fs::path node;
    std::string words;
  } cases[] = {
      {fx.fresh_node, tail_text},
      {fx.old_node, "host Node v20.11.0 at `" + fx.old_node.string() +
                        "` is too old — the local service needs Node ≥ 22.13 (node:sqlite), or use the "
                        "portable bundle which carries its own. Child said: " + tail_text},
  };
  // The same early exit through both runtimes: the recent one gives the bare tail, and the old one
  // wraps it in the too-old explanation.
  for (const auto& c : cases) {
    LogCapture log;
    SpawnInputs in = fx.inputs(peers::free_port());
    in.node = c.node.string();
    auto outcome = spawn_sidecar(in);
    EXPECT_FALSE(sidecar_job_bound());
    ASSERT_TRUE(std::holds_alternative<spawn::ChildExited>(outcome)) << outcome.index();
    const auto& exited = std::get<spawn::ChildExited>(outcome);
    EXPECT_EQ(exited.code, 1);
    EXPECT_EQ(exited.last_words, c.words);
    EXPECT_EQ(testing::count_containing(
                  log.entries(), "[sidecar] handshake: child exited early (code Some(1)) stderr-tail: " + c.words),
              1u);
  }
}

// The sleeper the server names on its stderr ("sleeper pid=N"), among its last words.
std::optional<std::uint32_t> sleeper_pid(std::string_view words) {
  auto at = words.find("sleeper pid=");
  if (at == std::string_view::npos) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(std::string(words.substr(at + 12))));
}

TEST(Spawn, AServersGroupEndsWithItAndLastWordsDoNotWaitForAProcessOutsideIt) {
  Fixture fx;
  ScopedEnv mode("SORVANE_FIXTURE_MODE", "stderr-exit");
  ScopedEnv lines("SORVANE_FIXTURE_LINES", "2");
  // With inherit the sleeper stays in the server's group. With inherit-detached it leaves the
  // group and outlives the server.
  struct Case {
    const char* sleeper;
    bool outlives_server;
  } cases[] = {{"inherit", false}, {"inherit-detached", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sleeper);
    ScopedEnv sleeper("SORVANE_FIXTURE_SPAWN_SLEEPER", c.sleeper);
    auto t0 = std::chrono::steady_clock::now();
    auto outcome = spawn_sidecar(fx.inputs(peers::free_port()));
    // The time covers the whole start, including any wait for the last words.
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(std::holds_alternative<spawn::ChildExited>(outcome)) << outcome.index();
    const auto& exited = std::get<spawn::ChildExited>(outcome);
    EXPECT_EQ(exited.code, 1);
    // The tail ends with the two stderr lines, so the sleeper's line comes before them.
    EXPECT_TRUE(exited.last_words.ends_with("stderr line 1 | stderr line 2")) << exited.last_words;
    auto pid = sleeper_pid(exited.last_words);
    ASSERT_TRUE(pid) << exited.last_words;
    if (c.outlives_server) {
      // A process that left the server's group and holds its stderr is waited for, boundedly.
      EXPECT_GE(took, kLastWordsJoinLimit);
      EXPECT_LT(took, kLastWordsJoinLimit + 5s);
      // The detached sleeper is still alive after the start returned, so the test kills it itself.
      EXPECT_FALSE(peers::process_gone(*pid));
      ::kill(static_cast<pid_t>(*pid), SIGKILL);
    } else {
      // What the server left in its own group ended when it was reaped.
      EXPECT_TRUE(peers::wait_gone(*pid, 2s));
    }
  }
}

TEST(Spawn, ASilentServerIsKilledAtTheLimit) {
  Fixture fx;
  ScopedEnv mode("SORVANE_FIXTURE_MODE", "silent");
  LogCapture log;
  auto limit = 4000ms;
  auto t0 = std::chrono::steady_clock::now();
  auto outcome = spawn_sidecar(fx.inputs(peers::free_port(), limit));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(std::holds_alternative<spawn::HandshakeTimeout>(outcome)) << outcome.index();
  EXPECT_GE(took, limit);
  // The kill is due within 250 ms of the limit; the rest is room for the end of the process on a
  // busy machine, and still far from a kill that waited out another limit.
  EXPECT_LE(took, limit + 2500ms) << "the kill came late";
  // The timeout line is awaited, with a generous limit, rather than read at once.
  EXPECT_TRUE(log.wait_for("[sidecar] handshake: TIMEOUT — killing child", 30s));
  auto bound = log.entries();
  std::string job_line;
  // The last job line seen is the one for this start's child.
  for (const auto& e : bound) {
    if (e.starts_with("[sidecar] job: pid=")) job_line = e;
  }
  ASSERT_FALSE(job_line.empty());
  // The pid follows the prefix; stoul stops at the space after it.
  auto pid = static_cast<std::uint32_t>(std::stoul(job_line.substr(std::string("[sidecar] job: pid=").size())));
  EXPECT_TRUE(peers::wait_gone(pid, 30s));
  // After the timeout kill, the backstop is no longer bound.
  EXPECT_FALSE(sidecar_job_bound());
}

TEST(Spawn, AServerThatEndsAfterItsHandshakeIsStillStarted) {
  Fixture fx;
  ScopedEnv mode("SORVANE_FIXTURE_MODE", "handshake-exit");
  // In this mode the fixture completes its handshake and then exits with code 0 by itself, and the
  // start still counts as Started.
  auto outcome = spawn_sidecar(fx.inputs(peers::free_port()));
  ASSERT_TRUE(std::holds_alternative<spawn::Started>(outcome));
  Running server{std::move(std::get<spawn::Started>(outcome))};
  auto status = server.started.child->wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  std::optional<ReaderHandle> reader = std::move(server.started.stderr_reader);
  EXPECT_EQ(child_last_words(fx.fresh_node.string(), server.started.tail, reader), "<none>");
  EXPECT_FALSE(reader);  // taken out
}

TEST(Spawn, FailedStarts) {
  Fixture fx;
  std::ofstream(fx.dir / "a-file") << "x";
  SpawnInputs in = fx.inputs(peers::free_port());
  // A regular file as the data folder makes creating the folder fail before any process is
  // launched.
  in.data_dir = fx.dir / "a-file";
  LogCapture log;
  auto outcome = spawn_sidecar(in);
  ASSERT_TRUE(std::holds_alternative<spawn::SpawnFailed>(outcome));
  std::string detail = std::get<spawn::SpawnFailed>(outcome).detail;
  EXPECT_TRUE(detail.starts_with("create_dir_all(" + (fx.dir / "a-file").string() + ") failed: ")) << detail;
  EXPECT_EQ(testing::count_containing(log.entries(), "[sidecar] spawn ABORTED — " + detail), 1u);
  // There is no spawn line at all, because the abort comes before the command is logged; "spawn
  // ABORTED" lacks the colon of "spawn: ".
  EXPECT_EQ(testing::count_containing(log.entries(), "[sidecar] spawn: "), 0u);

  in = fx.inputs(peers::free_port());
  in.node = "sorvane-no-such-node";
  outcome = spawn_sidecar(in);
  ASSERT_TRUE(std::holds_alternative<spawn::SpawnFailed>(outcome));
  // A runtime name that cannot be found makes the launch fail, and the detail is the operating
  // system's not-found error.
  EXPECT_EQ(std::get<spawn::SpawnFailed>(outcome).detail, "No such file or directory (os error 2)");
}

TEST(Backstop, TheServerEndsWhenTheProgramIsKilled) {
  Fixture fx;
  platform::ChildSpec spec;
  // The helper is started with the runtime, script, port and data folder, and it reports the
  // server's pid on its stdout.
  spec.program = SORVANE_SIDECAR_HELPER;
  spec.args = {fx.fresh_node.string(), peers::fixture_script().string(), std::to_string(peers::free_port()),
               (fx.dir / "data").string()};
  spec.stderr_to = platform::ChildOutput::Null;
  auto helper = platform::start_child(spec);
  ASSERT_TRUE(helper.is_ok()) << helper.error();
  auto pipe = helper.value()->take_stdout();
  std::string line;
  char buf[64];
  // Reads until the first newline, allowing 20 s for each read; any status other than Data fails
  // the test.
  while (line.find('\n') == std::string::npos) {
    auto r = pipe->read(buf, sizeof buf, std::chrono::steady_clock::now() + 20s);
    ASSERT_EQ(r.status, platform::PipeReader::Status::Data) << line;
    line.append(buf, r.bytes);
  }
  ASSERT_TRUE(line.starts_with("pid=")) << line;
  auto server_pid = static_cast<std::uint32_t>(std::stoul(line.substr(4)));
  EXPECT_FALSE(peers::process_gone(server_pid));
  ASSERT_TRUE(helper.value()->kill().is_ok());  // SIGKILL: no orderly stop runs
  EXPECT_TRUE(helper.value()->wait_for(5s));
  // The helper got no chance to stop the server, so the server's end has to come from the
  // backstop.
  EXPECT_TRUE(peers::wait_gone(server_pid, 30s)) << "the server outlived the killed program";
}

// After a failed server was reaped, another program of the user may get its id and lead a
// process group under it: neither the next start nor the exit path may signal that group.
TEST(Backstop, AGroupThatTookAReapedServersIdIsLeftAlone) {
  Fixture fx;
  platform::ChildSpec spec;
  spec.program = SORVANE_SIDECAR_HELPER;
  // In --stray-group mode, the helper reports on stdout whether a stray group survived the next
  // start and the exit path.
  spec.args = {"--stray-group", fx.fresh_node.string(), peers::fixture_script().string(),
               (fx.dir / "ns-data").string()};
  spec.stderr_to = platform::ChildOutput::Null;
  auto helper = platform::start_child(spec);
  ASSERT_TRUE(helper.is_ok()) << helper.error();
  auto pipe = helper.value()->take_stdout();
  std::string out;
  char buf[256];
  // Collects stdout until the pipe stops giving data, either at its end or after 60 s without any.
  for (;;) {
    auto r = pipe->read(buf, sizeof buf, std::chrono::steady_clock::now() + 60s);
    if (r.status != platform::PipeReader::Status::Data) break;
    out.append(buf, r.bytes);
  }
  auto status = helper.value()->wait_for(10s);
  // The helper may decline with a skip line, which skips the test and gives its reason.
  if (out.starts_with("skip: ")) GTEST_SKIP() << out;
  ASSERT_TRUE(status && status->code == 0) << out;
  EXPECT_EQ(out, "after-spawn=alive\nafter-exit=alive\n");
}

TEST(Backstop, BindingANewChildEndsThePreviousGroup) {
  Fixture fx;
  // With this variable set, the fixture starts a sleeping grandchild and names it on its stderr.
  ScopedEnv sleeper("SORVANE_FIXTURE_SPAWN_SLEEPER", "1");
  auto first = spawn_sidecar(fx.inputs(peers::free_port()));
  ASSERT_TRUE(std::holds_alternative<spawn::Started>(first));
  Running a{std::move(std::get<spawn::Started>(first))};
  // The grandchild the first server started, named on its stderr.
  std::optional<std::uint32_t> grandchild;
  // Polls the first server's stderr tail up to 200 times, 10 ms apart, about two seconds in all.
  for (int i = 0; i < 200 && !grandchild; ++i) {
    for (const auto& l : a.started.tail->lines()) {
      if (l.starts_with("sleeper pid=")) grandchild = static_cast<std::uint32_t>(std::stoul(l.substr(12)));
    }
    if (!grandchild) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(grandchild);

  // Binding the second server must end the first server's group, grandchild included.
  auto second = spawn_sidecar(fx.inputs(peers::free_port()));
  ASSERT_TRUE(std::holds_alternative<spawn::Started>(second));
  Running b{std::move(std::get<spawn::Started>(second))};
  auto ended = a.started.child->wait_for(2s);
  ASSERT_TRUE(ended) << "the first server outlived the binding of the second";
  // The first server died from SIGKILL while the second one is still running.
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_TRUE(peers::wait_gone(*grandchild, 30s));
  EXPECT_FALSE(b.started.child->try_wait());

  release_sidecar_job();  // the exit path's backstop: the current group ends
  auto second_ended = b.started.child->wait_for(2s);
  ASSERT_TRUE(second_ended);
  EXPECT_EQ(second_ended->signal, SIGKILL);
}

// A held server as `stop_sidecar` meets it: a real process, with the kills it was sent counted;
// `stuck` stands for a server that does not end when killed until its whole group is.
class HeldChild final : public platform::ChildProcess {
 public:
  // The kill counter is shared, so the test can still read it after the state has taken and
  // dropped this wrapper.
  HeldChild(std::unique_ptr<platform::ChildProcess> real, std::shared_ptr<std::atomic<int>> kills, bool stuck)
      : real_(std::move(real)), kills_(std::move(kills)), stuck_(stuck) {}
  std::uint32_t pid() const override { return real_->pid(); }
  std::uint32_t pgid() const override { return real_->pgid(); }
  std::unique_ptr<platform::PipeReader> take_stdout() override { return real_->take_stdout(); }
  std::unique_ptr<platform::PipeReader> take_stderr() override { return real_->take_stderr(); }
  util::Status<std::string> signal(int sig) override { return real_->signal(sig); }
  // Every kill is counted, but a stuck child answers ok without being signalled.
  util::Status<std::string> kill() override {
    ++*kills_;
    return stuck_ ? util::Status<std::string>(util::ok()) : real_->kill();
  }
  // Sets the flag that lets try_wait and wait_for of a stuck child reach the real process.
  util::Status<std::string> kill_group() override {
    group_killed_ = true;
    return real_->kill_group();
  }
  std::shared_ptr<platform::ProcessGroup> group() override { return real_->group(); }
  // A stuck child reports that it is still running until its group has been killed.
  std::optional<platform::ExitStatus> try_wait() override {
    if (stuck_ && !group_killed_) return std::nullopt;
    return real_->try_wait();
  }
  std::optional<platform::ExitStatus> wait_for(std::chrono::nanoseconds limit) override {
    // A stuck child uses up the whole limit and reports no end, as a wait on a process that
    // ignores kills would.
    if (stuck_ && !group_killed_) {
      std::this_thread::sleep_for(limit);
      return std::nullopt;
    }
    return real_->wait_for(limit);
  }
  platform::ExitStatus wait() override { return real_->wait(); }

 private:
  std::unique_ptr<platform::ChildProcess> real_;
  std::shared_ptr<std::atomic<int>> kills_;
  bool stuck_;
  std::atomic<bool> group_killed_{false};
};

// Starts sleep 600 with its output discarded, as a real process to hold. A failed start is
// recorded as a non-fatal failure and returns nullptr, which the callers assert on.
std::unique_ptr<platform::ChildProcess> sleeper() {
  platform::ChildSpec spec;
  spec.program = "sleep";
  spec.args = {"600"};
  spec.stdout_to = platform::ChildOutput::Null;
  spec.stderr_to = platform::ChildOutput::Null;
  auto started = platform::start_child(spec);
  EXPECT_TRUE(started.is_ok());
  return started.is_ok() ? std::move(started).value() : nullptr;
}

TEST(StopSidecar, NothingHeldNothingLoggedTwoStopsEndTheServerOnceAndAStuckOneIsBounded) {
  SidecarState state(peers::free_port());
  {
    LogCapture log;
    // With no child stored, a stop writes nothing, not even its reason.
    state.stop_sidecar("stopped for the test");
    EXPECT_EQ(testing::count_containing(log.entries(), "stopped for the test"), 0u)
        << "a stop without a server logged";
  }
  {
    LogCapture log;
    auto kills = std::make_shared<std::atomic<int>>(0);
    auto real = sleeper();
    ASSERT_TRUE(real);
    std::uint32_t pid = real->pid();
    state.store_child(std::make_unique<HeldChild>(std::move(real), kills, false));
    // Two stops race on the same state. The single kill counted shows that only one of them found
    // the child.
    std::thread other([&] { state.stop_sidecar("stopped for the test"); });
    state.stop_sidecar("stopped for the test");
    other.join();
    EXPECT_EQ(kills->load(), 1);
    EXPECT_FALSE(state.has_child());
    EXPECT_TRUE(peers::wait_gone(pid, 2s));
    // The reason is logged once, by the stop that ended the server.
    EXPECT_EQ(testing::count_containing(log.entries(), "[sidecar] stopped for the test"), 1u);
  }
  {
    LogCapture log;
    auto kills = std::make_shared<std::atomic<int>>(0);
    auto real = sleeper();
    ASSERT_TRUE(real);
    std::uint32_t pid = real->pid();
    // With stuck set, kill does nothing and the waits report no end until the group is killed.
    state.store_child(std::make_unique<HeldChild>(std::move(real), kills, true));
    auto t0 = std::chrono::steady_clock::now();
    state.stop_sidecar("stopped for the test");
    auto took = std::chrono::steady_clock::now() - t0;
    // The wait for the end is bounded; then the whole group is killed and the stop goes on.
    EXPECT_GE(took, kStopWaitLimit);
    EXPECT_LT(took, kStopWaitLimit + 5s);
    // The sleeper ends because its group was killed after the bounded wait.
    EXPECT_TRUE(peers::wait_gone(pid, 2s));
    EXPECT_FALSE(state.has_child());
    EXPECT_EQ(testing::count_containing(log.entries(), "[sidecar] stopped for the test"), 1u);
  }
}

}  // namespace
}  // namespace sorvane::sidecar
