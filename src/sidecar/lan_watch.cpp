/*
 * Finds and tracks the LAN address phones use to reach the local server by asking its /api/network
 * path over local HTTP. spawn_lan_watch bumps a process-wide generation and starts one detached
 * thread. When no endpoint is known, that thread runs lan_ip_poll, which fills the candidate,
 * fingerprint and endpoint slots and then turns into check_lan_endpoint; otherwise it runs the
 * check loop directly. Each loop compares its generation with the global counter and returns once
 * a newer watch has started. The parsers search the body text for fixed markers, and every value
 * is fetched by a separate request, so the three may come from different answers.
 */
#include "sidecar/lan_watch.hpp"

#include <arpa/inet.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "sidecar/local_http.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace sorvane::sidecar {
namespace {

constexpr std::string_view kNetworkPath = "/api/network";

// Bumped by every spawn_lan_watch; a thread keeps the value it was started with and stops at its
// next check once the two differ.
std::atomic<std::uint64_t> g_generation{0};

void log(std::string_view text) { forensic::forensic_tagged("sidecar", text); }

// Strips every leading and trailing double quote, so a candidate written with its JSON quotes
// comes out bare.
std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The body of a 200 answer; none for anything else.
std::optional<std::string> network_body(const std::string& host, std::uint16_t port,
                                        std::chrono::milliseconds limit) {
  auto reply = http_get_local(host, port, kNetworkPath, limit);
  // A transport error and a status other than 200 both give none, so callers cannot tell them
  // apart.
  if (reply.is_err() || reply.value().status != 200) return std::nullopt;
  return std::move(reply.value().body);
}

void pause(const LanWatch& w, std::chrono::milliseconds d) {
  // An injected sleep replaces the real one so tests can run the loops without waiting.
  if (w.sleep) {
    w.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

std::string endpoint_of(const std::string& address, std::uint16_t port) {
  return fmt::format("http://{}:{}", address, port);
}

}  // namespace

bool is_loopback_or_link_local(std::string_view text) {
  std::string_view t = util::trim(text);
  // The prefix tests are textual: addresses starting 127. or 169.254. match without being parsed.
  return t.empty() || t == "::" || t == "::1" || t == "0.0.0.0" || t == "localhost" ||
         t.starts_with("127.") || t.starts_with("169.254.");
}

bool is_ipv4_address(std::string_view text) {
  std::string s(text);
  in_addr a{};
  // With AF_INET, inet_pton accepts only four dotted decimal parts; it needs a terminated string,
  // hence the copy into s.
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool is_valid_tls_fp(std::string_view text) {
  // Empty text and text longer than 128 characters fail before the character scan.
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> parse_network_primary(std::string_view body) {
  constexpr std::string_view kMarker = "\"primary\":\"";
  // The marker must match byte for byte, so a space after the colon leaves the primary unmatched.
  auto at = body.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = body.substr(at + kMarker.size());
  auto end = rest.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view address = rest.substr(0, end);
  if (is_loopback_or_link_local(address) || !is_ipv4_address(address)) return std::nullopt;
  return std::string(address);
}

std::vector<std::string> parse_network_lan_candidates(std::string_view body) {
  constexpr std::string_view kMarker = "\"lan_ipv4\":[";
  std::vector<std::string> out;
  auto at = body.find(kMarker);
  if (at == std::string_view::npos) return out;
  std::string_view rest = body.substr(at + kMarker.size());
  // The array ends at the first closing bracket; without one, no candidates are returned.
  auto end = rest.find(']');
  if (end == std::string_view::npos) return out;
  std::string_view array = rest.substr(0, end);
  std::size_t from = 0;
  for (;;) {
    auto comma = array.find(',', from);
    // Takes the text up to the next comma; a trailing comma yields an empty piece, which is
    // skipped below.
    std::string_view piece = array.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    piece = trim_quotes(util::trim(piece));
    // Each candidate ends up in the pairing QR like the primary address: only a usable IPv4.
    if (!piece.empty() && !is_loopback_or_link_local(piece) && is_ipv4_address(piece)) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return out;
}

std::optional<std::string> parse_network_lan_tls_fp(std::string_view body) {
  constexpr std::string_view kMarker = "\"lan_tls_fp\":";
  auto at = body.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = body.substr(at + kMarker.size());
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\r' || rest[i] == '\n')) ++i;
  if (i >= rest.size() || rest[i] != '"') return std::nullopt;
  rest.remove_prefix(i + 1);
  auto end = rest.find('"');
  // An empty string gives none; its characters are checked later by is_valid_tls_fp in the poll
  // loop.
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return std::string(rest.substr(0, end));
}

std::optional<std::string> network_primary(const std::string& host, std::uint16_t port,
                                           std::chrono::milliseconds limit) {
  auto body = network_body(host, port, limit);
  return body ? parse_network_primary(*body) : std::nullopt;
}

std::vector<std::string> network_lan_candidates(const std::string& host, std::uint16_t port,
                                                std::chrono::milliseconds limit) {
  auto body = network_body(host, port, limit);
  return body ? parse_network_lan_candidates(*body) : std::vector<std::string>{};
}

std::optional<std::string> network_lan_tls_fp(const std::string& host, std::uint16_t port,
                                              std::chrono::milliseconds limit) {
  auto body = network_body(host, port, limit);
  return body ? parse_network_lan_tls_fp(*body) : std::nullopt;
}

std::uint64_t lan_watch_generation() { return g_generation.load(); }

void check_lan_endpoint(const LanWatch& w, std::uint64_t generation) {
  for (;;) {
    // Sleeps first, so a known endpoint is rechecked only after check_every; the generation is
    // read after the sleep, so a superseded thread ends without another request.
    pause(w, w.timings.check_every);
    if (g_generation.load() != generation) return;
    auto address = network_primary(w.host, w.port, w.timings.ask_limit);
    // A failed or unusable answer keeps the current endpoint until the next period.
    if (!address) continue;
    std::string endpoint = endpoint_of(*address, w.port);
    // Only a change is written and logged.
    if (w.endpoint->get() != endpoint) {
      w.endpoint->set(endpoint);
      log(fmt::format("LAN pairing endpoint CHANGED (DHCP?): now {}", endpoint));
    }
  }
}

void lan_ip_poll(const LanWatch& w, std::uint64_t generation) {
  bool refusal_logged = false;
  // The try count bounds only the search; once an address is found, the thread stays in the check
  // loop for as long as its generation is current.
  for (unsigned attempt = 0; attempt < w.timings.poll_tries; ++attempt) {
    // A newer watch owns the slots from here on; this one would only stack up beside it.
    if (g_generation.load() != generation) return;
    auto candidates = network_lan_candidates(w.host, w.port, w.timings.ask_limit);
    // An empty candidate list leaves earlier candidates in place.
    if (!candidates.empty()) w.candidates->set(std::move(candidates));
    // The fingerprint is asked for only while its slot is empty, and once set it is never replaced
    // by this thread.
    if (!w.tls_fp->get()) {
      if (auto fp = network_lan_tls_fp(w.host, w.port, w.timings.ask_limit)) {
        if (is_valid_tls_fp(*fp)) {
          w.tls_fp->set(*fp);
          log(fmt::format("LAN TLS fingerprint read: {}", *fp));
        } else if (!refusal_logged) {
          refusal_logged = true;
          log(fmt::format("REFUSED a malformed LAN TLS fingerprint from /api/network ({} chars) — the "
                          "pairing QR carries no fp=",
                          fp->size()));
        }
      }
    }
    auto address = network_primary(w.host, w.port, w.timings.ask_limit);
    if (!address) {
      // Only tries without an address pause; 200 tries of 3 seconds plus request time give about
      // ten minutes.
      pause(w, w.timings.poll_pause);
      continue;
    }
    std::string endpoint = endpoint_of(*address, w.port);
    w.endpoint->set(endpoint);
    log(fmt::format("LAN pairing endpoint resolved: {}", endpoint));
    // The first address found is written without comparison; the same thread then runs the check
    // loop under the same generation.
    check_lan_endpoint(w, generation);
    return;
  }
  // Reached only after every try failed to find an address; a superseded thread returns earlier
  // without this log.
  log("LAN-IP poll gave up (no non-loopback IPv4 in ~10min)");
}

void spawn_lan_watch(const SidecarState& state, const LanWatchTimings& timings,
                     std::function<void(std::chrono::milliseconds)> sleep) {
  // fetch_add returns the old value, so the new generation is one above it and is already current
  // before the thread starts.
  std::uint64_t generation = g_generation.fetch_add(1) + 1;
  LanWatch w{state.host, state.port, state.lan_endpoint_slot(), state.lan_candidates_slot(),
             state.lan_tls_fp_slot(), timings, std::move(sleep)};
  // Read once here; it chooses both the thread name and the loop the thread runs.
  bool known = state.lan_endpoint_known();
  try {
    std::thread t = util::spawn_named(known ? "sorvane-lan-check" : "sorvane-lan-poll",
                                      [w = std::move(w), generation, known] {
                                        if (known) {
                                          check_lan_endpoint(w, generation);
                                        } else {
                                          lan_ip_poll(w, generation);
                                        }
                                      });
    t.detach();
  } catch (const std::system_error& e) {
    // A thread that fails to start is only logged; the generation has already moved on, so any
    // older watch still stops.
    log(fmt::format("LAN watch thread FAILED to start ({})", e.what()));
  }
}

}  // namespace sorvane::sidecar
