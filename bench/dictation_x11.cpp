// Dictation latency under a real X server: the real `sorvane` executable is pointed at the
// socket.io fixture (SORVANE_SERVER_URL) and types into a focused xterm running `cat`. Prints the
// time from emitting `inject:request` to receiving `inject:result` over loopback, measured at the
// fixture's driver (so it includes one pipe hop each way to the Node process): one 60-character
// sentence at a time, and a burst of 50 such requests emitted at once (p50 and p95 of each
// request's own latency), and whether every sentence arrived exactly once.
// Run it inside a private X session: bench/dictation-x11.sh (not part of the test run).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/launch.hpp"
#include "support/node_peer.hpp"
#include "support/test_env.hpp"
#include "support/x11_peers.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace sorvane::testing;

std::string sentence(int i) {
  std::string s = fmt::format("Sentence {:03} the quick brown fox jumps over the lazy dog", i);
  s.resize(60, '.');
  return s;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

bool is_result(const Json& j) {
  return j.value("ev", "") == "event" && j.value("name", "") == "inject:result";
}

}  // namespace

int main() {
  TempDir dir;
  LaunchEnv env(dir.path());
  NodePeer server("sio-server.js", {});
  server.command(
      "answer",
      {{"name", "pc:register"},
       {"replies", Json::array({{{"token", "tok-$n"}, {"pc_id", "pc"}, {"room_uuid", "room"}}})}});
  XtermCat xterm("Sorvane dictation bench");
  std::map<std::string, std::string> extra{
      {"DISPLAY", std::getenv("DISPLAY")},
      {"SORVANE_SERVER_URL", "http://127.0.0.1:" + std::to_string(server.port())}};
  Launched program(env, dir / "forensic.log", extra, {"--sorvane-autostart"});
  if (!program.wait_for_log("handshake ack LANDED via pc:register", 20s)) {
    std::fprintf(stderr, "the program did not register\n");
    return 1;
  }
  run_capture("xdotool windowactivate --sync " + std::to_string(xterm.window()));

  auto emit = [&](int i) {
    server.command("emit", {{"name", "inject:request"},
                            {"args", Json::array({{{"text", sentence(i) + "\n"},
                                                   {"request_id", fmt::format("bench-{}", i)}}})}});
  };

  // One at a time.
  constexpr int kSingles = 20;
  std::vector<double> singles;
  for (int i = 0; i < kSingles; ++i) {
    auto t0 = Clock::now();
    emit(i);
    auto r = server.wait_for(is_result, 30s);
    if (!r) {
      std::fprintf(stderr, "no inject:result for request %d\n", i);
      return 1;
    }
    singles.push_back(ms(Clock::now() - t0));
  }

  // A burst of 50 emitted at once; each request's latency from its own emit.
  constexpr int kBurst = 50;
  std::map<std::string, Clock::time_point> sent;
  for (int i = 0; i < kBurst; ++i) {
    sent[fmt::format("bench-{}", 1000 + i)] = Clock::now();
    emit(1000 + i);
  }
  std::vector<double> burst;
  auto burst_start = sent.begin()->second;
  for (int i = 0; i < kBurst; ++i) {
    auto r = server.wait_for(is_result, 60s);
    if (!r) {
      std::fprintf(stderr, "burst: only %d of %d results\n", i, kBurst);
      return 1;
    }
    auto now = Clock::now();
    std::string id = r->at("args").at(0).value("request_id", "");
    if (auto it = sent.find(id); it != sent.end()) burst.push_back(ms(now - it->second));
  }
  double burst_total = ms(Clock::now() - burst_start);

  std::string expected;
  for (int i = 0; i < kSingles; ++i) expected += sentence(i) + "\n";
  for (int i = 0; i < kBurst; ++i) expected += sentence(1000 + i) + "\n";
  wait_until([&] { return xterm.output().size() >= expected.size(); }, 20s);
  bool exact = xterm.output() == expected;

  std::printf("inject:request -> inject:result over loopback, 60-character sentence into xterm\n");
  std::printf("  single (%d runs):  p50 %.1f ms   p95 %.1f ms   min %.1f ms\n", kSingles,
              percentile(singles, 0.5), percentile(singles, 0.95),
              *std::min_element(singles.begin(), singles.end()));
  std::printf("  burst of %d:       p50 %.1f ms   p95 %.1f ms   all answered in %.1f ms\n", kBurst,
              percentile(burst, 0.5), percentile(burst, 0.95), burst_total);
  std::printf("  every sentence typed exactly once, in order: %s\n", exact ? "yes" : "NO");
  program.signal(SIGTERM);
  program.wait(20s);
  return exact ? 0 : 1;
}
