// The device page's session commands: renaming the PC on both channels, listing and releasing
// paired phones, minting a pairing code and reading or changing the local server's settings.
// Each blocks its caller for up to the reply wait per channel it asks (never the window shell's
// main thread; the router runs them on its long-running tasks).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "socket/requests.hpp"
#include "socket/sessions.hpp"
#include "util/json.hpp"

namespace sorvane::socket {

// Names longer than this many Unicode scalar values are refused.
inline constexpr std::size_t kPcNameMaxChars = 80;

// "lan" or "cloud" exactly; any other text (or none) means "no channel named".
std::optional<Channel> channel_argument(const std::optional<std::string>& text);

// Loads (or makes) the credentials at `path`, sets `device_name` and saves them, all under the
// file's save lock, so a connect saving the same file cannot slip in between and lose the name.
bool write_device_name(const std::filesystem::path& path, std::string_view name,
                       platform::DataProtector& protector = platform::user_data_protector());

// Both channels, lan first: the live session is asked, an empty slot gets the name in its file.
// True only when both channels took the name; a blank or overlong name changes nothing.
bool pc_rename(Sessions& sessions, std::string_view name,
               platform::DataProtector& protector = platform::user_data_protector(),
               std::chrono::milliseconds window = kRequestAckWindow);

// {"rows": [...], "unreachable": [...]}. `cloud_key_unusable`: the Cloud Key is rejected or
// expired, so a missing cloud session counts as unreachable.
util::Json list_paired_mobiles(Sessions& sessions, bool cloud_key_unusable,
                               std::chrono::milliseconds window = kRequestAckWindow);

// Frees the capsule when the server accepted the release and this phone held it.
bool release_mobile(Sessions& sessions, std::string_view id, bool revoke,
                    const std::optional<std::string>& channel,
                    std::chrono::milliseconds window = kRequestAckWindow);

// The new short code (JSON string) or null.
util::Json refresh_pairing_code(Sessions& sessions, const std::optional<std::string>& channel,
                                std::chrono::milliseconds window = kRequestAckWindow);

// The lan session's settings array, or null.
util::Json settings_list(Sessions& sessions, std::chrono::milliseconds window = kRequestAckWindow);

// Hands one setting to the lan session (never the cloud one); false without a lan session.
bool settings_update(Sessions& sessions, std::string_view key, const util::Json& value,
                     const std::optional<std::string>& stamp);

// What the pairing view reads outside the registry: the local server's LAN data, the cloud
// side's endpoint and remembered relay node, and this machine's identifier.
struct PairingSources {
  std::optional<std::string> lan_endpoint;
  std::vector<std::string> lan_candidates;
  std::optional<std::string> lan_tls_fp;
  std::string cloud_endpoint;
  std::optional<std::string> relay_node;
  std::optional<std::string> machine_uid;
};

// The pairing view of the named channel ("lan" or "cloud" exactly; otherwise the primary one),
// keys in the pages' order. Reads through a poisoned registry with the no-session fallbacks.
util::OrderedJson pairing_view(Sessions& sessions, const std::optional<std::string>& channel,
                               const PairingSources& sources);

// One status row per live session, lan first, keys in the pages' order; read through a poisoned
// registry.
util::OrderedJson connection_snapshot(Sessions& sessions);

}  // namespace sorvane::socket
