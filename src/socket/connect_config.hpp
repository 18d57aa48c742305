// Connection configuration: what a channel's socket client needs, gathered into one
// `ConnectConfig`. `connect_config_from_env` fills what the environment gives (server address,
// PC name, credentials file, smoke allowlist); the connect code fills the rest. Reads the
// environment on every call and caches nothing. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "socket/channel.hpp"
#include "util/json.hpp"

namespace sorvane::socket {

class DedupTable;      // the process-wide de-duplication table (request handling)
class AdmissionState;  // admission.hpp

// The road by which a refusal of this PC's identity came.
enum class RefusalAuthority : std::uint8_t { IdentityHandshake, DevicePageVerb };
constexpr std::string_view refusal_authority_name(RefusalAuthority a) {
  return a == RefusalAuthority::IdentityHandshake ? "IdentityHandshake" : "DevicePageVerb";
}

// The application names injection may target, when the environment names them.
using SmokeAllowlist = std::optional<std::vector<std::string>>;

// Empty functions mean "no hook".
using RefusalHook = std::function<void(const std::string& code, RefusalAuthority authority)>;
using EmitHook = std::function<void(const std::string& event, const util::Json& payload)>;
using DeathHook = std::function<void()>;

inline constexpr std::string_view default_server_url = "http://127.0.0.1:41879";

struct ConnectConfig {
  std::string server_url;
  std::string pc_name;
  std::filesystem::path credentials_file;
  std::optional<std::string> jwt;
  SmokeAllowlist smoke_allowlist;
  std::shared_ptr<DedupTable> dedup_table;
  RefusalHook refusal_hook;
  EmitHook emit_hook;
  std::shared_ptr<AdmissionState> admission;
  DeathHook death_hook;
  // Called once when the session's server has stayed unreachable (the client reconnecting in
  // vain) for `unreachable_after`; none: the session is not watched for that.
  DeathHook unreachable_hook;
  std::chrono::milliseconds unreachable_after{0};
  Channel channel = Channel::lan;
  // Asked before every automatic reconnection of the socket; a reason stops reconnecting.
  std::function<std::optional<std::string>()> before_reconnect;
};

// SORVANE_SERVER_URL (as it stands, even empty; unset or not UTF-8: the loopback default),
// SORVANE_PC_NAME (likewise; else `default_pc_name()`), `credentials.bin` in the local folder and
// the smoke allowlist; every other field empty, channel lan.
ConnectConfig connect_config_from_env();

// SORVANE_SMOKE_ALLOWLIST split at ",", each entry trimmed, blanks dropped, order and case kept.
// Unset or not UTF-8: none; set but holding no entry: an empty list.
SmokeAllowlist smoke_allowlist_from_env();

struct ChannelEndpoint {
  Channel channel;
  std::string endpoint;
  friend bool operator==(const ChannelEndpoint&, const ChannelEndpoint&) = default;
};
// cloud: the relay endpoint; lan: the local server's endpoint when given, else the configured
// server address.
ChannelEndpoint channel_endpoint(Channel channel, std::string_view relay_endpoint,
                                 const std::optional<std::string>& lan_endpoint);

}  // namespace sorvane::socket
