// The address at which phones on the LAN reach the local server: a watch thread asks the
// server's "/api/network" for its primary LAN address, its LAN IPv4 addresses and its TLS
// fingerprint, fills the three LAN slots of `SidecarState`, then keeps the endpoint current
// (a new DHCP lease). Every `spawn_lan_watch` starts a new generation; the threads of an older
// one end at their next wake-up. The body parsers are pure (any thread); the watch threads hold
// their own references to the slots and never two slot locks at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/state.hpp"

namespace sorvane::sidecar {

struct LanWatchTimings {
  std::chrono::milliseconds ask_limit{1'500};     // one "/api/network" request
  std::chrono::milliseconds poll_pause{3'000};    // between tries of the first search
  unsigned poll_tries = 200;                      // about ten minutes
  std::chrono::milliseconds check_every{60'000};  // the check of a known endpoint
};

// Empty, "::", "::1", "0.0.0.0", "localhost", "127.*", "169.254.*" (after trimming blanks).
bool is_loopback_or_link_local(std::string_view text);
// A dotted IPv4 address the system's own parser accepts.
bool is_ipv4_address(std::string_view text);
// 1 to 128 ASCII letters, digits, "-" or "_".
bool is_valid_tls_fp(std::string_view text);

// The markers of the "/api/network" body, searched as text (the first occurrence counts).
// The primary address only when it is a usable IPv4 address: raw server text never becomes
// the address phones are offered.
std::optional<std::string> parse_network_primary(std::string_view body);
std::vector<std::string> parse_network_lan_candidates(std::string_view body);
std::optional<std::string> parse_network_lan_tls_fp(std::string_view body);

// Each makes its own request; a transport error or a status other than 200 gives no value.
std::optional<std::string> network_primary(const std::string& host, std::uint16_t port,
                                           std::chrono::milliseconds limit);
std::vector<std::string> network_lan_candidates(const std::string& host, std::uint16_t port,
                                                std::chrono::milliseconds limit);
std::optional<std::string> network_lan_tls_fp(const std::string& host, std::uint16_t port,
                                              std::chrono::milliseconds limit);

// What one watch thread needs; it keeps its own references to the slots.
struct LanWatch {
  std::string host;
  std::uint16_t port = 0;
  std::shared_ptr<Locked<std::optional<std::string>>> endpoint;
  std::shared_ptr<Locked<std::vector<std::string>>> candidates;
  std::shared_ptr<Locked<std::optional<std::string>>> tls_fp;
  LanWatchTimings timings;
  std::function<void(std::chrono::milliseconds)> sleep;  // std::this_thread::sleep_for when empty
};

// The generation counter of the process; the newest watch's value.
std::uint64_t lan_watch_generation();

// Starts one watch thread of a new generation: the check loop when the LAN endpoint is known,
// else the first search. Never waits for it.
void spawn_lan_watch(const SidecarState& state, const LanWatchTimings& timings,
                     std::function<void(std::chrono::milliseconds)> sleep = {});
// The thread bodies (tests call them directly).
void lan_ip_poll(const LanWatch& w, std::uint64_t generation);
void check_lan_endpoint(const LanWatch& w, std::uint64_t generation);

}  // namespace sorvane::sidecar
