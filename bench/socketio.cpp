// socket.io round trips and throughput of our client against the fixture server, beside the
// official Node client (socket.io-client) against the same server in the same run.
// Run through bench/socketio.sh, which starts the server and passes its address in
// SORVANE_BENCH_SIO_URL. Figures: emit-with-ack round trip p50/p95 (one request at a time) and
// plain events per second (a burst closed by an acknowledged flush).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/socketio_client.hpp"

namespace {

using sorvane::net::Json;
using sorvane::net::SocketIoClient;
using sorvane::net::SocketIoPayload;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 2000;
constexpr int kEvents = 20000;

struct Figures {
  double p50_us = 0;
  double p95_us = 0;
  double events_per_s = 0;
};
Figures g_ours;

std::string server_url() {
  const char* url = std::getenv("SORVANE_BENCH_SIO_URL");
  return url ? url : "";
}

std::shared_ptr<SocketIoClient>& client() {
  static std::shared_ptr<SocketIoClient> c = [] {
    sorvane::net::SocketIoOptions o;
    o.url = server_url();
    auto made = SocketIoClient::create(o);
    if (auto r = made->connect(); !r) {
      std::fprintf(stderr, "cannot connect to %s: %s\n", o.url.c_str(), r.error().c_str());
      std::exit(1);
    }
    return made;
  }();
  return c;
}

// Emits with an ack and waits for it; the answer's first argument, none on a timeout.
std::optional<Json> call(const char* event, const Json& arg) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Json> answer;
    bool done = false;
  };
  auto slot = std::make_shared<Slot>();
  bool sent = client()->emit_with_ack(event, arg, std::chrono::seconds(30),
                                      [slot](const SocketIoPayload& p) {
                                        std::lock_guard lk(slot->mu);
                                        if (!p.args.empty()) slot->answer = p.args[0];
                                        slot->done = true;
                                        slot->cv.notify_all();
                                      });
  if (!sent) return std::nullopt;
  std::unique_lock lk(slot->mu);
  slot->cv.wait_for(lk, std::chrono::seconds(31), [&] { return slot->done; });
  return slot->answer;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(static_cast<double>(v.size()) * p / 100.0);
  return v[std::min(i, v.size() - 1)];
}

void BM_EmitWithAckRoundTrip(benchmark::State& state) {
  std::vector<double> samples;
  samples.reserve(kRoundTrips);
  int i = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto answer = call("bench:rtt", Json{{"i", i++}});
    auto us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (!answer) {
      state.SkipWithError("no acknowledgement");
      return;
    }
    samples.push_back(us);
  }
  g_ours.p50_us = percentile(samples, 50);
  g_ours.p95_us = percentile(samples, 95);
  state.counters["p50_us"] = g_ours.p50_us;
  state.counters["p95_us"] = g_ours.p95_us;
}
BENCHMARK(BM_EmitWithAckRoundTrip)->Iterations(kRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EventsPerSecond(benchmark::State& state) {
  for (auto _ : state) {
    call("bench:flush", Json::object());
    auto t0 = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
      if (!client()->emit("bench:event", Json{{"i", i}})) {
        state.SkipWithError("emit refused");
        return;
      }
    }
    auto flushed = call("bench:flush", Json::object());
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!flushed || flushed->value("count", 0) != kEvents) {
      state.SkipWithError("the server did not receive every event");
      return;
    }
    g_ours.events_per_s = kEvents / seconds;
    state.counters["events_per_s"] = g_ours.events_per_s;
  }
}
BENCHMARK(BM_EventsPerSecond)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The Node client's figures, from its one JSON line.
std::optional<Figures> run_node_client() {
  const char* src = std::getenv("SORVANE_SOURCE_DIR");
  std::string script = std::string(src ? src : ".") + "/tests/fixtures/sio-bench-client.js";
  std::string cmd = "node '" + script + "' '" + server_url() + "' " + std::to_string(kRoundTrips) +
                    " " + std::to_string(kEvents);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  if (::pclose(p) != 0) return std::nullopt;
  Json j = Json::parse(out, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return Figures{j.value("p50_us", 0.0), j.value("p95_us", 0.0), j.value("events_per_s", 0.0)};
}

}  // namespace

int main(int argc, char** argv) {
  if (server_url().empty()) {
    std::fprintf(stderr, "SORVANE_BENCH_SIO_URL is not set; run bench/socketio.sh\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  client()->disconnect();
  client().reset();

  auto node = run_node_client();
  std::printf("\nsocket.io against the same server (%d round trips, %d events)\n", kRoundTrips,
              kEvents);
  std::printf("%-28s %16s %26s\n", "", "this client", "socket.io-client (Node)");
  auto row = [&](const char* name, double ours, std::optional<double> theirs, const char* unit) {
    char t[64] = "failed";
    if (theirs) std::snprintf(t, sizeof t, "%.1f %s", *theirs, unit);
    char o[64];
    std::snprintf(o, sizeof o, "%.1f %s", ours, unit);
    std::printf("%-28s %16s %26s\n", name, o, t);
  };
  row("ack round trip p50", g_ours.p50_us, node ? std::optional(node->p50_us) : std::nullopt, "us");
  row("ack round trip p95", g_ours.p95_us, node ? std::optional(node->p95_us) : std::nullopt, "us");
  row("events per second", g_ours.events_per_s,
      node ? std::optional(node->events_per_s) : std::nullopt, "/s");
  return node ? 0 : 1;
}
