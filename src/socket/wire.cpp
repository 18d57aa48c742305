/*
 * Builds the JSON bodies of outgoing socket events and takes typed fields out of incoming
 * acknowledgements and requests. Builders start from an object and add optional keys only when
 * their value is present and non-empty. Readers check each field's type and turn a missing,
 * mistyped or empty value into absent or a default. The register and reconnect bodies share
 * `add_machine_uid` and `add_client_caps`, so they differ only in their first field.
 */
#include "socket/wire.hpp"

#include "util/text.hpp"

namespace sorvane::socket {
namespace {

// A string value of at least one byte.
std::optional<std::string> nonempty_string(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  // An empty string counts as absent, so callers never see a present but empty id or token.
  if (s.empty()) return std::nullopt;
  return s;
}

// Expects an object: `paired_mobile_row` calls it only after checking `e`.
Json string_or(const Json& obj, const char* key, Json fallback) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) return *it;
  return fallback;
}

// Every row carries the same seven keys; the three optional ones become null, not missing, when
// absent or not strings.
Json paired_mobile_row(const Json& e) {
  if (!e.is_object()) {
    return Json{{"pairing_id", ""}, {"mobile_name", ""}, {"paired_at", ""},
                {"last_seen_at", nullptr}, {"online", false}, {"device_uid", nullptr},
                {"client", nullptr}};
  }
  auto online = e.find("online");
  // `online` is true only for a JSON boolean true; a string "true" or the number 1 gives false.
  return Json{{"pairing_id", string_or(e, "pairing_id", "")},
              {"mobile_name", string_or(e, "mobile_name", "")},
              {"paired_at", string_or(e, "paired_at", "")},
              {"last_seen_at", string_or(e, "last_seen_at", nullptr)},
              {"online", online != e.end() && online->is_boolean() ? online->get<bool>() : false},
              {"device_uid", string_or(e, "device_uid", nullptr)},
              {"client", string_or(e, "client", nullptr)}};
}

}  // namespace

void add_machine_uid(Json& body, const std::optional<std::string>& machine_uid) {
  if (!body.is_object() || !machine_uid) return;
  std::string_view trimmed = util::trim_unicode(*machine_uid);
  if (trimmed.empty()) return;
  body["machine_uid"] = std::string(trimmed);
}

void add_client_caps(Json& body) {
  if (!body.is_object()) return;
  // Assigning overwrites any `client`, `client_version` or `target_caps` the caller already set.
  body["client"] = "app";
  body["client_version"] = std::string(client_version);
  body["target_caps"] = Json{{"image", true}};
}

Json register_payload(std::string_view device_name, std::string_view client_instance_id,
                      const std::optional<std::string>& machine_uid) {
  Json body = Json::object();
  body["device_name"] = std::string(device_name);
  body["client_instance_id"] = std::string(client_instance_id);
  add_machine_uid(body, machine_uid);
  add_client_caps(body);
  return body;
}

Json reconnect_payload(std::string_view token, std::string_view client_instance_id,
                       const std::optional<std::string>& machine_uid) {
  Json body = Json::object();
  body["token"] = std::string(token);
  body["client_instance_id"] = std::string(client_instance_id);
  add_machine_uid(body, machine_uid);
  add_client_caps(body);
  return body;
}

Json heartbeat_payload(std::int64_t ts) { return Json{{"ts", ts}}; }

Json focus_state_payload(std::string_view window_title, std::string_view process_name) {
  return Json{{"window_title", std::string(window_title)},
              {"process_name", std::string(process_name)}};
}

Json sys_pong_payload(std::string_view nonce) {
  return Json{{"nonce", std::string(nonce)}, {"ok", true}};
}

Json inject_result_payload(bool ok, std::string_view mode, const std::optional<std::string>& error,
                           const std::optional<ResultTarget>& target, std::string_view injected_at,
                           const InjectRequest& request, const FocusReport& focus) {
  Json body = Json::object();
  body["ok"] = ok;
  body["mode"] = std::string(mode);
  // `target_window` needs success and a non-empty title. `inject_target` also needs a non-empty
  // timestamp and application name, so a failed inject reports no target at all.
  if (ok && target) {
    if (!target->title.empty()) body["target_window"] = target->title;
    if (!injected_at.empty() && !target->app.empty()) {
      body["inject_target"] = Json{{"window_title", target->title},
                                   {"process_name", target->app},
                                   {"injected_at", std::string(injected_at)}};
    }
  }
  // Focus is reported even on failure. A present but empty title still counts, while an empty
  // application name drops the whole object.
  if (focus.title && !focus.app.empty()) {
    body["focus_window"] = Json{{"window_title", *focus.title}, {"process_name", focus.app}};
  }
  if (focus.evidence) body["focus_evidence"] = *focus.evidence;
  // An empty error text is omitted, so `ok:false` may go out with no `error` key.
  if (error && !error->empty()) body["error"] = *error;
  if (request.request_id) body["request_id"] = *request.request_id;
  if (request.entry_id) body["entry_id"] = *request.entry_id;
  return body;
}

Json setting_update_payload(std::string_view key, const Json& value,
                            const std::optional<std::string>& updated_at) {
  Json body{{"key", std::string(key)}, {"value", value}};
  if (updated_at) body["updated_at"] = *updated_at;
  return body;
}

Json pc_name_setting_payload(std::string_view pc_name) {
  return Json{{"key", "device.pc_name"}, {"value", Json{{"pc_name", std::string(pc_name)}}}};
}

Json busy_release_payload(std::string_view mobile_id) {
  return Json{{"mobile_id", std::string(mobile_id)}, {"reason", "busy"}};
}

Json release_mobile_payload(std::string_view mobile_id, bool revoke) {
  Json body{{"mobile_id", std::string(mobile_id)}};
  // `revoke` appears only when true; no `revoke:false` is ever sent.
  if (revoke) body["revoke"] = true;
  return body;
}

IdentityAck read_identity_ack(const Json& ack) {
  return IdentityAck{nonempty_string(ack, "token"), nonempty_string(ack, "pc_id"),
                     nonempty_string(ack, "room_uuid")};
}

std::optional<std::string> read_pcid(const Json& ack) {
  auto pcid = nonempty_string(ack, "pcid");
  // Example: "012345678" passes, but "12345678" (eight characters) and "12345678a" fail. A numeric
  // value fails too, because `nonempty_string` rejects anything that is not a string.
  if (!pcid || pcid->size() != 9) return std::nullopt;
  for (char c : *pcid) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return pcid;
}

Json paired_mobile_rows(const Json& mobiles) {
  Json rows = Json::array();
  // A non-array yields an empty array here, whereas `read_mobiles_ack` answers absent for the same
  // input.
  if (!mobiles.is_array()) return rows;
  for (const auto& e : mobiles) rows.push_back(paired_mobile_row(e));
  return rows;
}

std::optional<Json> read_mobiles_ack(const Json& ack) {
  if (!ack.is_object()) return std::nullopt;
  auto it = ack.find("mobiles");
  if (it == ack.end() || !it->is_array()) return std::nullopt;
  return paired_mobile_rows(*it);
}

std::optional<InjectRequest> read_inject_request(const Json& arg) {
  if (!arg.is_object()) return std::nullopt;
  auto text = arg.find("text");
  if (text == arg.end() || !text->is_string()) return std::nullopt;
  InjectRequest req;
  // An empty `text` is accepted; only its type is checked.
  req.text = text->get<std::string>();
  // A missing or non-string `source` keeps the struct default.
  if (auto source = arg.find("source"); source != arg.end() && source->is_string()) {
    req.source = source->get<std::string>();
  }
  // Any string marks the origin as given, but only the exact text "deferred" sets `deferred`, so
  // "Deferred" is given but not deferred.
  if (auto origin = arg.find("inject_origin"); origin != arg.end() && origin->is_string()) {
    req.has_inject_origin = true;
    req.deferred = origin->get_ref<const std::string&>() == "deferred";
  }
  req.request_id = nonempty_string(arg, "request_id");
  req.entry_id = nonempty_string(arg, "entry_id");
  req.image_b64 = nonempty_string(arg, "image_b64");
  req.image_mime = nonempty_string(arg, "image_mime");
  return req;
}

}  // namespace sorvane::socket
