#include "sidecar/adopt.hpp"

#include <thread>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "sidecar/local_http.hpp"
#include "sidecar/runtime.hpp"
#include "util/text.hpp"

namespace sorvane::sidecar {
namespace {

constexpr auto kProbeLimit = std::chrono::milliseconds(1'500);
constexpr auto kReclaimSettle = std::chrono::milliseconds(300);
constexpr auto kReclaimPatience = std::chrono::seconds(5);
constexpr std::string_view kScriptMarker = "\"script\":\"";

void log(std::string_view text) { forensic::forensic_tagged("sidecar", text); }

bool polling_answer_ok(const util::Result<LocalHttpReply, std::string>& r) {
  if (r.is_err() || r.value().status != 200) return false;
  const std::string& body = r.value().body;
  if (body.find("\"sid\"") != std::string::npos) return true;
  std::string_view rest = util::trim_unicode(body);
  // Leading white space only: the trim of both ends leaves the first character where it was.
  return !rest.empty() && rest.front() == '0';
}

bool health_ok(const LocalHttpReply& r) {
  return r.status == 200 && r.body.find("\"ok\":true") != std::string::npos;
}

}  // namespace

// ---- whose listener

ListenerFacts listener_facts(std::uint16_t port) {
  ListenerFacts facts;
  facts.sockets = platform::tcp_listeners(port);
  if (!facts.sockets.empty()) {
    facts.holder_pid = platform::socket_holder_pid(facts.sockets.front().inode);
    if (facts.holder_pid) facts.holder_uid = platform::process_uid(*facts.holder_pid);
  }
  return facts;
}

std::optional<std::string> foreign_listener_reason(const ListenerFacts& facts, std::uint32_t me) {
  if (facts.sockets.empty()) return std::string("no listening socket is visible");
  for (const auto& s : facts.sockets) {
    if (s.uid != me) return fmt::format("socket {}:{} belongs to uid {}", s.local_address, s.port, s.uid);
  }
  if (!facts.holder_pid) return std::string("no process of this user holds the socket");
  if (!facts.holder_uid) return fmt::format("the holder pid={} is gone", *facts.holder_pid);
  if (*facts.holder_uid != me) {
    return fmt::format("the holder pid={} runs as uid {}", *facts.holder_pid, *facts.holder_uid);
  }
  return std::nullopt;
}

bool listener_belongs_to_user(std::uint16_t port) {
  return !foreign_listener_reason(listener_facts(port), platform::current_uid());
}

// ---- the probe

ProbeVerdict adopt_probe(std::string_view host, std::uint16_t port,
                         const std::optional<std::filesystem::path>& expected_script) {
  // Another user's listener could take this PC's registration and type into its windows: it is
  // never trusted, whatever it answers.
  if (auto why = foreign_listener_reason(listener_facts(port), platform::current_uid())) {
    log(fmt::format("probe: the listener on :{} is not this user's ({}) → ForeignOrDead", port, *why));
    return ProbeVerdict::ForeignOrDead;
  }
  auto polling = http_get_local(host, port, "/socket.io/?EIO=4&transport=polling", kProbeLimit);
  if (!polling_answer_ok(polling)) {
    log("probe: no socket.io on :port → ForeignOrDead");
    return ProbeVerdict::ForeignOrDead;
  }
  auto health = http_get_local(host, port, "/api/health", kProbeLimit);
  if (health.is_err()) {
    log("probe: /api/health unreachable → ForeignOrDead");
    return ProbeVerdict::ForeignOrDead;
  }
  if (!health_ok(health.value())) {
    log("probe: socket.io alive but /api/health not Sorvane → ForeignOrDead");
    return ProbeVerdict::ForeignOrDead;
  }
  if (expected_script) {
    std::string reported = health_script_field(health.value().body).value_or("");
    if (!same_script_path(reported, *expected_script)) {
      log(fmt::format(
          "probe: a Sorvane is on :{} but it runs a DIFFERENT server (reported={} expected={}) → "
          "ForeignOrDead, will reclaim the port",
          port, reported.empty() ? std::string("<no script field — pre-2026-07-27 build>") : reported,
          expected_script->string()));
      return ProbeVerdict::ForeignOrDead;
    }
  }
  log("probe: socket.io + /api/health ok (our server.js) → AdoptableSorvane");
  return ProbeVerdict::AdoptableSorvane;
}

std::optional<std::string> health_script_field(std::string_view body) {
  auto at = body.find(kScriptMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = at + kScriptMarker.size(); i < body.size(); ++i) {
    char c = body[i];
    if (c == '\\') {
      if (++i >= body.size()) return std::nullopt;
      out += body[i];
    } else if (c == '"') {
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

std::string normalize_script_path(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool same_script_path(std::string_view reported, const std::filesystem::path& expected) {
  if (reported.empty()) return false;
  std::string expected_text = util::utf8_lossy(strip_verbatim_prefix(expected).string());
  return normalize_script_path(reported) == normalize_script_path(expected_text);
}

// ---- the reclaim

std::optional<std::uint32_t> listening_pid(std::uint16_t port) {
  std::uint32_t me = platform::current_uid();
  for (const auto& s : platform::tcp_listeners(port)) {
    if (s.uid != me) continue;
    auto pid = platform::socket_holder_pid(s.inode);
    if (pid && platform::process_uid(*pid) == me) return pid;
  }
  return std::nullopt;
}

std::optional<std::string> process_image_name(std::uint32_t pid) { return platform::process_exe_name(pid); }

bool is_node_image(std::string_view name) {
  std::string lower = util::ascii_lower(name);
  return lower == "node" || lower == "nodejs";
}

util::Status<std::string> reclaim_port(std::uint16_t port) {
  auto pid = listening_pid(port);
  if (!pid) return util::Err(fmt::format("no LISTENING pid on :{}", port));
  std::string name = process_image_name(*pid).value_or("<unknown>");
  if (!is_node_image(name)) {
    log(fmt::format(
        "[KILL] REFUSED — pid={} name={} on :{} does not look like a Node process; refusing to kill "
        "a stranger blind (adopt probe only proved 'foreign or dead', not 'ours')",
        *pid, name, port));
    return util::Err(fmt::format("refusing to kill pid={} name={} on :{} — not a recognisable Node process",
                                 *pid, name, port));
  }
  log(fmt::format("[KILL] clearing :{} LISTENING owner pid={} name={} (adopt probe said foreign)", port,
                  *pid, name));
  if (auto killed = platform::kill_process(*pid); killed.is_err()) {
    return util::Err(fmt::format("kill -KILL {} failed: {}", *pid, killed.error()));
  }
  // A killed process lets go of its socket only once the kernel has finished tearing it down,
  // which on a busy machine can take well past the settle pause: keep looking a while longer
  // before calling the port still held.
  std::this_thread::sleep_for(kReclaimSettle);
  const auto give_up = std::chrono::steady_clock::now() + kReclaimPatience;
  while (!platform::tcp_listeners(port).empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!platform::tcp_listeners(port).empty()) {
    return util::Err(fmt::format("port :{} still held after kill pid={}", port, *pid));
  }
  log(fmt::format("[KILL] :{} cleared (killed pid={} {})", port, *pid, name));
  return util::ok();
}

}  // namespace sorvane::sidecar
