/*
 * Decides whether the listener on the local server port can be adopted and, when it cannot, frees
 * the port. The socket table is first narrowed to the listeners a dial of the host reaches
 * (`dial_reaches`, which compares both addresses in 16-byte IPv6 form). The holder's pid and uid
 * are then gathered into `ListenerFacts`, which `foreign_listener_reason` judges against the
 * current user. `adopt_probe` runs that ownership check before any HTTP request, then the
 * socket.io polling probe, `/api/health` and the script comparison. `reclaim_port` finds this
 * user's holder, has `kill_port_holder` pin, re-check and kill it, then polls until no reachable
 * listener is left.
 */
#include "sidecar/adopt.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "sidecar/local_http.hpp"
#include "sidecar/runtime.hpp"
#include "util/text.hpp"

namespace sorvane::sidecar {
namespace {

// The time limit of each of the probe's two HTTP requests.
constexpr auto kProbeLimit = std::chrono::milliseconds(1'500);
// After a kill, the port is first checked after this pause and then polled for up to
// `kReclaimPatience`, so a reclaim gives up after roughly 5.3 s.
constexpr auto kReclaimSettle = std::chrono::milliseconds(300);
constexpr auto kReclaimPatience = std::chrono::seconds(5);
// The value starts right after this marker's opening quote, so `"script": "x"` with a space is not
// found.
constexpr std::string_view kScriptMarker = "\"script\":\"";

void log(std::string_view text) { forensic::forensic_tagged("sidecar", text); }

// Accepted on status 200 when the body holds a "sid" key anywhere or, once trimmed, starts with
// '0', the Engine.IO open packet type.
bool polling_answer_ok(const util::Result<LocalHttpReply, std::string>& r) {
  if (r.is_err() || r.value().status != 200) return false;
  const std::string& body = r.value().body;
  if (body.find("\"sid\"") != std::string::npos) return true;
  std::string_view rest = util::trim_unicode(body);
  // Leading white space only: the trim of both ends leaves the first character where it was.
  return !rest.empty() && rest.front() == '0';
}

// A plain substring test: `"ok": true` with a space after the colon does not pass.
bool health_ok(const LocalHttpReply& r) {
  return r.status == 200 && r.body.find("\"ok\":true") != std::string::npos;
}

// An address in its IPv6 form (an IPv4 address mapped: ::ffff:a.b.c.d), so that both tables and
// both kinds of dial compare alike.
using Ipv6Bytes = std::array<unsigned char, 16>;
constexpr Ipv6Bytes kAnyV4Mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

std::optional<Ipv6Bytes> as_ipv6(std::string_view text) {
  // The copy gives `inet_pton` the NUL-terminated text it needs, which a string_view need not end
  // in.
  std::string t(text);
  Ipv6Bytes out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, t.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

// Tests only the ::ffff:0:0/96 prefix; the IPv4 part may be anything.
bool is_v4_mapped(const Ipv6Bytes& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; }) && a[10] == 0xff &&
         a[11] == 0xff;
}

}  // namespace

// ---- whose listener

bool dial_reaches(const platform::TcpListener& listener, std::string_view host) {
  auto dialled = as_ipv6(host);
  auto bound = as_ipv6(listener.local_address);
  // An address that cannot be parsed on either side counts as reached, so that listener is still
  // judged and never skipped.
  if (!dialled || !bound) return true;
  if (*bound == *dialled) return true;
  // The IPv6 wildcard takes IPv4 connections too, unless it was set to take IPv6 ones only; when
  // that is not known, it is counted as reached.
  if (is_v4_mapped(*dialled)) {
    // `v6only != true` holds for both a known false and an unknown setting.
    return *bound == kAnyV4Mapped || (*bound == Ipv6Bytes{} && listener.v6only != true);
  }
  return *bound == Ipv6Bytes{};
}

std::vector<platform::TcpListener> reachable_listeners(std::string_view host, std::uint16_t port) {
  auto all = platform::tcp_listeners(port);
  std::erase_if(all, [&](const platform::TcpListener& s) { return !dial_reaches(s, host); });
  return all;
}

ListenerFacts listener_facts(std::string_view host, std::uint16_t port) {
  ListenerFacts facts;
  facts.sockets = reachable_listeners(host, port);
  if (!facts.sockets.empty()) {
    // Only the first socket's holder is looked up; the remaining sockets are judged by their table
    // uid alone.
    facts.holder_pid = platform::socket_holder_pid(facts.sockets.front().inode);
    // An empty uid, with a known pid, is read later as the holder having gone.
    if (facts.holder_pid) facts.holder_uid = platform::process_uid(*facts.holder_pid);
  }
  return facts;
}

// The checks run in this order and the first failure is the answer. No socket at all is itself a
// reason, so an absent listener is never taken as this user's.
std::optional<std::string> foreign_listener_reason(const ListenerFacts& facts, std::uint32_t me) {
  if (facts.sockets.empty()) return std::string("no listening socket is visible");
  for (const auto& s : facts.sockets) {
    // Names only the first socket found with another uid.
    if (s.uid != me) return fmt::format("socket {}:{} belongs to uid {}", s.local_address, s.port, s.uid);
  }
  if (!facts.holder_pid) return std::string("no process of this user holds the socket");
  if (!facts.holder_uid) return fmt::format("the holder pid={} is gone", *facts.holder_pid);
  if (*facts.holder_uid != me) {
    return fmt::format("the holder pid={} runs as uid {}", *facts.holder_pid, *facts.holder_uid);
  }
  return std::nullopt;
}

bool listener_belongs_to_user(std::string_view host, std::uint16_t port) {
  return !foreign_listener_reason(listener_facts(host, port), platform::current_uid());
}

// ---- the probe

ProbeVerdict adopt_probe(std::string_view host, std::uint16_t port,
                         const std::optional<std::filesystem::path>& expected_script) {
  // Another user's listener could take this PC's registration and type into its windows: it is
  // never trusted, whatever it answers.
  if (auto why = foreign_listener_reason(listener_facts(host, port), platform::current_uid())) {
    log(fmt::format("probe: the listener on :{} is not this user's ({}) → ForeignOrDead", port, *why));
    return ProbeVerdict::ForeignOrDead;
  }
  // Polling comes first; when it fails, `/api/health` is never asked.
  auto polling = http_get_local(host, port, "/socket.io/?EIO=4&transport=polling", kProbeLimit);
  if (!polling_answer_ok(polling)) {
    log("probe: no socket.io on :port → ForeignOrDead");
    return ProbeVerdict::ForeignOrDead;
  }
  auto health = http_get_local(host, port, "/api/health", kProbeLimit);
  // A failed request and a non-Sorvane answer give the same verdict and differ only in the log.
  if (health.is_err()) {
    log("probe: /api/health unreachable → ForeignOrDead");
    return ProbeVerdict::ForeignOrDead;
  }
  if (!health_ok(health.value())) {
    log("probe: socket.io alive but /api/health not Sorvane → ForeignOrDead");
    return ProbeVerdict::ForeignOrDead;
  }
  if (expected_script) {
    // A body without the field gives "", which `same_script_path` never matches, so such a server
    // is not adopted while a script is expected.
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
  // Without an expected script, the script field is not read at all.
  log("probe: socket.io + /api/health ok (our server.js) → AdoptableSorvane");
  return ProbeVerdict::AdoptableSorvane;
}

// Example: for the body {"script":"C:\\srv\\server.js"}, each escaped pair adds one backslash,
// which gives C:\srv\server.js.
std::optional<std::string> health_script_field(std::string_view body) {
  auto at = body.find(kScriptMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = at + kScriptMarker.size(); i < body.size(); ++i) {
    char c = body[i];
    if (c == '\\') {
      // A backslash as the last character leaves no closing quote: none.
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

// Example: "C:\srv\app\\" becomes "C:/srv/app". Neither "." nor ".." is resolved, and case is
// kept.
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
  // The expected path goes through `strip_verbatim_prefix` and `utf8_lossy` before both sides are
  // normalised alike.
  std::string expected_text = util::utf8_lossy(strip_verbatim_prefix(expected).string());
  return normalize_script_path(reported) == normalize_script_path(expected_text);
}

// ---- the reclaim

std::optional<std::uint32_t> listening_pid(std::string_view host, std::uint16_t port) {
  // Both the socket's table uid and its holder's process uid must be this user's. The first such
  // socket, in table order, wins.
  std::uint32_t me = platform::current_uid();
  for (const auto& s : reachable_listeners(host, port)) {
    if (s.uid != me) continue;
    auto pid = platform::socket_holder_pid(s.inode);
    if (pid && platform::process_uid(*pid) == me) return pid;
  }
  return std::nullopt;
}

std::optional<std::string> process_image_name(std::uint32_t pid) { return platform::process_exe_name(pid); }

bool is_node_image(std::string_view name) {
  std::string lower = util::ascii_lower(name);
  if (lower == "node" || lower == "nodejs") return true;
  if (!lower.starts_with("node")) return false;
  std::string_view version = std::string_view(lower).substr(4);
  if (version.starts_with('-')) version.remove_prefix(1);
  bool digit_last = false;  // every dot follows a digit, and a digit ends the version
  for (char c : version) {
    if (c >= '0' && c <= '9') {
      digit_last = true;
    } else if (c == '.' && digit_last) {
      digit_last = false;
    } else {
      return false;
    }
  }
  return digit_last;
}

util::Result<std::string, std::string> kill_port_holder(std::uint32_t pid, std::string_view host,
                                                        std::uint16_t port) {
  // The id came from a scan: the process may have ended since and its id gone to another. Once
  // pinned, what /proc/<pid> says is checked of the pinned process, as long as it still runs
  // afterwards.
  auto pinned = platform::PinnedProcess::pin(pid);
  if (pinned.is_err()) {
    log(fmt::format("[KILL] REFUSED — pid={} on :{} could not be pinned ({}); nothing was signalled", pid,
                    port, pinned.error()));
    return util::Err(fmt::format("could not pin pid={} on :{} ({}) — nothing was signalled", pid, port,
                                 pinned.error()));
  }
  std::string name = process_image_name(pid).value_or("<unknown>");
  // An unreadable name has become "<unknown>", which this test rejects.
  if (!is_node_image(name)) {
    log(fmt::format(
        "[KILL] REFUSED — pid={} name={} on :{} does not look like a Node process; refusing to kill "
        "a stranger blind (adopt probe only proved 'foreign or dead', not 'ours')",
        pid, name, port));
    return util::Err(fmt::format("refusing to kill pid={} name={} on :{} — not a recognisable Node process", pid,
                                 name, port));
  }
  // The socket table is read again here, after the scan that produced `pid`, and the process must
  // hold the inode of one of this user's reachable sockets.
  const std::uint32_t me = platform::current_uid();
  bool holds = false;
  for (const auto& s : reachable_listeners(host, port)) {
    if (s.uid == me && platform::process_holds_socket(pid, s.inode)) {
      holds = true;
      break;
    }
  }
  // The process's uid is also read again, so an id now used by another user's process is refused.
  if (!holds || platform::process_uid(pid) != me) {
    log(fmt::format("[KILL] REFUSED — pid={} name={} no longer holds this user's listener on :{}; refusing "
                    "to kill a process that may only have taken over its id",
                    pid, name, port));
    return util::Err(fmt::format("refusing to kill pid={} name={} — it no longer holds :{}", pid, name, port));
  }
  // This runs after every /proc read, so a process that ended during the checks is refused without
  // a signal.
  if (!pinned.value().running()) {
    return util::Err(
        fmt::format("pid={} on :{} ended while it was being checked — nothing was signalled", pid, port));
  }
  log(fmt::format("[KILL] clearing :{} LISTENING owner pid={} name={} (adopt probe said foreign)", port, pid,
                  name));
  // The signal goes through the pin and not through the bare pid.
  if (auto killed = pinned.value().kill(); killed.is_err()) {
    return util::Err(fmt::format("kill -KILL {} failed: {}", pid, killed.error()));
  }
  // The image name is answered for `reclaim_port`'s "cleared" log line.
  return util::Ok(std::move(name));
}

util::Status<std::string> reclaim_port(std::string_view host, std::uint16_t port) {
  auto pid = listening_pid(host, port);
  if (!pid) return util::Err(fmt::format("no LISTENING pid on :{}", port));
  auto killed = kill_port_holder(*pid, host, port);
  if (killed.is_err()) return util::Err(std::move(killed).error());
  // A killed process lets go of its socket only once the kernel has finished tearing it down,
  // which on a busy machine can take well past the settle pause: keep looking a while longer
  // before calling the port still held.
  // Only whether a reachable socket is still there: polled every 50 ms, so no /proc scan for
  // its holder.
  auto held = [&] { return !reachable_listeners(host, port).empty(); };
  std::this_thread::sleep_for(kReclaimSettle);
  // After the deadline, one more check still runs, so a socket that vanishes just as time runs out
  // counts as cleared.
  const auto give_up = std::chrono::steady_clock::now() + kReclaimPatience;
  while (held() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (held()) return util::Err(fmt::format("port :{} still held after kill pid={}", port, *pid));
  log(fmt::format("[KILL] :{} cleared (killed pid={} {})", port, *pid, killed.value()));
  return util::ok();
}

}  // namespace sorvane::sidecar
