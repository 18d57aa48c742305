/*
 * Reads the server address, PC name and smoke allowlist from environment variables on each call
 * and builds the default connection configuration from them. A variable that is unset or not valid
 * UTF-8 falls back to a default, while an empty one is kept as it is. `channel_endpoint` picks the
 * address for a channel: the relay for cloud, else the given or configured local one.
 */
#include "socket/connect_config.hpp"

#include <cstdlib>

#include "socket/credentials.hpp"
#include "socket/machine_identity.hpp"
#include "util/text.hpp"

namespace sorvane::socket {
namespace {

// A variable that is set and valid UTF-8, as it stands.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable passes, so an empty string is returned, not none.
  if (v == nullptr || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

SmokeAllowlist smoke_allowlist_from_env() {
  auto raw = env_text("SORVANE_SMOKE_ALLOWLIST");
  if (!raw) return std::nullopt;
  std::vector<std::string> entries;
  // Example: " a, ,b " gives ["a", "b"]; "," gives an empty list, unlike an unset variable, which
  // gives none.
  for (const auto& piece : util::split(*raw, ',')) {
    std::string_view trimmed = util::trim_unicode(piece);
    if (!trimmed.empty()) entries.emplace_back(trimmed);
  }
  return entries;
}

ConnectConfig connect_config_from_env() {
  ConnectConfig config;
  config.server_url = env_text("SORVANE_SERVER_URL").value_or(std::string(default_server_url));
  auto pc_name = env_text("SORVANE_PC_NAME");
  config.pc_name = pc_name ? *pc_name : default_pc_name();
  config.credentials_file = credentials_path(Channel::lan);
  config.smoke_allowlist = smoke_allowlist_from_env();
  config.channel = Channel::lan;
  return config;
}

ChannelEndpoint channel_endpoint(Channel channel, std::string_view relay_endpoint,
                                 const std::optional<std::string>& lan_endpoint) {
  if (channel == Channel::cloud) return {channel, std::string(relay_endpoint)};
  if (lan_endpoint) return {channel, *lan_endpoint};
  // Without a given endpoint, the environment is read anew on each call.
  return {channel, connect_config_from_env().server_url};
}

}  // namespace sorvane::socket
