// Wire payloads of the socket events: the builders of every body this program sends to the local
// server or the relay, and the readers that take fields out of what they send back. All pure:
// they keep no state, do no I/O and never refuse malformed input (a reader answers "absent").
// Bodies are `util::Json` objects, so they go out with their keys in ascending byte order.
// Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "version/app_version.hpp"

namespace sorvane::socket {

using util::Json;

// The program's own version, sent as `client_version` in every handshake body.
inline const std::string_view& client_version = sorvane::kAppVersion;

// The fields of one `inject:request` body that the program uses.
struct InjectRequest {
  std::string text;
  std::string source = "stt";
  std::optional<std::string> request_id;
  std::optional<std::string> entry_id;
  std::optional<std::string> image_b64;
  std::optional<std::string> image_mime;
  // `inject_origin` was exactly "deferred".
  bool deferred = false;
  // `inject_origin` was a string, whatever it said.
  bool has_inject_origin = false;
  friend bool operator==(const InjectRequest&, const InjectRequest&) = default;
};

// What a `pc:register` or `pc:reconnect` acknowledgement hands out.
struct IdentityAck {
  std::optional<std::string> token;
  std::optional<std::string> pc_id;
  std::optional<std::string> room_uuid;
  friend bool operator==(const IdentityAck&, const IdentityAck&) = default;
};

// The window an inject was aimed at: its title and application name.
struct ResultTarget {
  std::string title;
  std::string app;
};

// The window that held the keyboard focus, as the injection reported it.
struct FocusReport {
  std::optional<std::string> title;
  std::string app;
  std::optional<std::string> evidence;  // "editable", "not_editable", "unknown"
};

// --- builders ---------------------------------------------------------------------------------

Json register_payload(std::string_view device_name, std::string_view client_instance_id,
                      const std::optional<std::string>& machine_uid);
Json reconnect_payload(std::string_view token, std::string_view client_instance_id,
                       const std::optional<std::string>& machine_uid);
// Adds `machine_uid` (trimmed) when `body` is an object and the trimmed identifier is not empty.
void add_machine_uid(Json& body, const std::optional<std::string>& machine_uid);
// Adds `client`, `client_version` and `target_caps` when `body` is an object.
void add_client_caps(Json& body);
Json heartbeat_payload(std::int64_t ts);
Json focus_state_payload(std::string_view window_title, std::string_view process_name);
Json sys_pong_payload(std::string_view nonce);
Json inject_result_payload(bool ok, std::string_view mode, const std::optional<std::string>& error,
                           const std::optional<ResultTarget>& target, std::string_view injected_at,
                           const InjectRequest& request, const FocusReport& focus);
Json setting_update_payload(std::string_view key, const Json& value,
                            const std::optional<std::string>& updated_at);
Json pc_name_setting_payload(std::string_view pc_name);
Json busy_release_payload(std::string_view mobile_id);
Json release_mobile_payload(std::string_view mobile_id, bool revoke);

// --- readers ----------------------------------------------------------------------------------

IdentityAck read_identity_ack(const Json& ack);
// `pcid` only when it is a string of exactly nine ASCII digits.
std::optional<std::string> read_pcid(const Json& ack);
// The `PairedMobile` rows of `mobiles` when it is an array; absent otherwise.
std::optional<Json> read_mobiles_ack(const Json& ack);
// One `PairedMobile` row per element, in order (an element that is not an object gives defaults).
Json paired_mobile_rows(const Json& mobiles);
// Absent when `text` is missing or not a string (also when `arg` is not an object).
std::optional<InjectRequest> read_inject_request(const Json& arg);

}  // namespace sorvane::socket
