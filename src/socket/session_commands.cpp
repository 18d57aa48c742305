#include "socket/session_commands.hpp"

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "socket/admission.hpp"
#include "socket/connect_config.hpp"
#include "socket/credentials.hpp"
#include "socket/pump.hpp"
#include "socket/session.hpp"
#include "util/text.hpp"

namespace sorvane::socket {

using util::Json;
using std::chrono::milliseconds;

std::optional<Channel> channel_argument(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "lan") return Channel::lan;
  if (*text == "cloud") return Channel::cloud;
  return std::nullopt;
}

bool write_device_name(const std::filesystem::path& path, std::string_view name,
                       platform::DataProtector& protector) {
  CredentialsFileLock lock(path);
  std::optional<Credentials> record = load_credentials(path, protector);
  if (!record) {
    auto fresh = new_credentials(name);
    if (fresh.is_err()) {
      forensic::forensic_tagged("rename", fmt::format("{} NOT written: no client instance id ({})",
                                                      util::utf8_lossy(path.string()), fresh.error()));
      return false;
    }
    record = std::move(fresh).value();
  }
  record->device_name = std::string(name);
  return save_credentials(*record, path, protector).is_ok();
}

bool pc_rename(Sessions& sessions, std::string_view name, platform::DataProtector& protector,
               milliseconds window) {
  std::string_view trimmed = util::trim_unicode(name);
  if (trimmed.empty() || util::count_scalars(trimmed) > kPcNameMaxChars) return false;
  int accepted = 0;
  for (Channel channel : {Channel::lan, Channel::cloud}) {
    std::filesystem::path path = credentials_path(channel);
    auto answer = session_settings_update(sessions, channel, trimmed, path, window);
    bool ok = answer ? *answer : write_device_name(path, trimmed, protector);
    if (ok) ++accepted;
  }
  forensic::forensic_tagged("rename",
                            fmt::format("pc_rename → {}/{} channel slot(s) accepted", accepted, 2));
  return accepted == 2;
}

Json list_paired_mobiles(Sessions& sessions, bool cloud_key_unusable, milliseconds window) {
  Json rows = Json::array();
  Json unreachable = Json::array();
  for (Channel channel : {Channel::lan, Channel::cloud}) {
    const char* name = channel == Channel::lan ? "lan" : "cloud";
    auto answer = session_list_mobiles(sessions, channel, window);
    if (!answer) {
      if (channel == Channel::cloud && cloud_key_unusable) unreachable.push_back(name);
      continue;
    }
    if (!*answer) {
      unreachable.push_back(name);
      continue;
    }
    if (!(*answer)->is_array()) continue;
    for (Json row : **answer) {
      if (row.is_object()) row["channel"] = name;
      rows.push_back(std::move(row));
    }
  }
  return Json{{"rows", std::move(rows)}, {"unreachable", std::move(unreachable)}};
}

bool release_mobile(Sessions& sessions, std::string_view id, bool revoke,
                    const std::optional<std::string>& channel, milliseconds window) {
  if (!session_release_mobile(sessions, channel_argument(channel), id, revoke, window)) return false;
  auto slots = sessions.lock();
  if (!slots.was_poisoned()) operator_free_capsule(*slots->admission, id, revoke);
  return true;
}

Json refresh_pairing_code(Sessions& sessions, const std::optional<std::string>& channel,
                          milliseconds window) {
  // The primary channel without falling back to the other one: a code minted on the other
  // channel would not be the one the pairing view shows.
  Channel fallback = current_primary_channel(sessions);
  auto code = session_refresh_code(sessions, channel_argument(channel).value_or(fallback), window);
  return code ? Json(*code) : Json(nullptr);
}

Json settings_list(Sessions& sessions, milliseconds window) {
  auto items = session_settings_list(sessions, Channel::lan, window);
  return items ? *items : Json(nullptr);
}

bool settings_update(Sessions& sessions, std::string_view key, const Json& value,
                     const std::optional<std::string>& stamp) {
  auto slots = sessions.lock();
  if (slots.was_poisoned()) return false;
  const auto& lan = slots->lan;
  if (!lan) return false;
  auto handle = lan->session_handle();
  if (!handle) return false;
  return request_setting_update(*handle, key, value, stamp);
}

namespace {

util::OrderedJson text_or_null(const std::optional<std::string>& v) {
  return v ? util::OrderedJson(*v) : util::OrderedJson(nullptr);
}

}  // namespace

util::OrderedJson pairing_view(Sessions& sessions, const std::optional<std::string>& channel,
                               const PairingSources& sources) {
  std::optional<Channel> named = channel_argument(channel);
  Channel chosen = named ? *named : current_primary_channel(sessions);
  bool cloud = chosen == Channel::cloud;
  PairingSnapshot snap = pairing_code_snapshot(sessions, chosen, PairingSnapshot{});
  util::OrderedJson view = util::OrderedJson::object();
  view["short_code"] = text_or_null(snap.short_code);
  view["endpoint"] = channel_endpoint(chosen, sources.cloud_endpoint, sources.lan_endpoint).endpoint;
  view["pc_name"] = primary_device_name(sessions, "");
  view["connected"] = snap.registered;
  view["mobiles"] = snap.mobiles;
  view["lan_candidates"] = cloud ? util::OrderedJson::array() : util::OrderedJson(sources.lan_candidates);
  view["expires_in_ms"] = snap.expires_in_ms ? util::OrderedJson(*snap.expires_in_ms) : util::OrderedJson(nullptr);
  view["machine_uid"] = text_or_null(sources.machine_uid);
  view["lan_endpoint"] = sources.lan_endpoint.value_or("");
  view["lan_tls_fp"] = cloud ? util::OrderedJson(nullptr) : text_or_null(sources.lan_tls_fp);
  view["pcid"] = cloud ? text_or_null(snap.pcid) : util::OrderedJson(nullptr);
  view["node"] = cloud ? text_or_null(sources.relay_node) : util::OrderedJson(nullptr);
  view["channel"] = cloud ? "cloud" : "lan";
  return view;
}

util::OrderedJson connection_snapshot(Sessions& sessions) {
  // Each page asks this first when it starts listening; what it missed of the window in front
  // comes with the pumps' next tick.
  repeat_focus_to_pages();
  auto slots = sessions.lock();
  util::OrderedJson rows = util::OrderedJson::array();
  Channel primary = primary_channel(*slots->admission->lock());
  for (Channel channel : {Channel::lan, Channel::cloud}) {
    const auto& s = slots->slot(channel);
    if (!s) continue;
    Credentials creds = s->channel_status_snapshot();
    util::OrderedJson row = util::OrderedJson::object();
    row["connected"] = s->socket_connected();
    row["registered"] = s->handshake_acked();
    row["room_uuid"] = creds.room_uuid ? util::OrderedJson(*creds.room_uuid) : util::OrderedJson(nullptr);
    row["mobiles"] = s->mobiles();
    row["reason"] = "snapshot";
    row["channel"] = channel == Channel::lan ? "lan" : "cloud";
    row["primary"] = channel == primary;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace sorvane::socket
