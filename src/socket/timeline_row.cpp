/*
 * Builds one timeline row from an answered inject request and its raw payload, logs it and emits
 * it to the pages. Payload fields go through small readers that drop anything not of the expected
 * JSON type, so a malformed field becomes a default or an absent key rather than an error. The row
 * id, type, text and stamp are then derived, and the picture is handed to the keep-picture hook.
 * One log line lists every default taken. The local-id counter is the only shared state.
 */
#include "socket/timeline_row.hpp"

#include <atomic>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "util/text.hpp"

namespace sorvane::socket {
namespace {

// Numbers rows that have neither request_id nor entry_id. It is atomic because both channels'
// callback threads may mint at once, and the suffix keeps two rows minted in the same millisecond
// apart (local:<ms>-0, local:<ms>-1).
std::atomic<std::uint64_t> g_local_rows{0};

// A payload string counts only as a JSON string of at least one byte.
std::optional<std::string> present_string(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

// A reference to a static null stands for a missing key or a non-object payload, so callers can
// type-test the result without a lookup of their own.
const Json& field(const Json& payload, const char* key) {
  static const Json missing;
  if (!payload.is_object()) return missing;
  auto it = payload.find(key);
  return it == payload.end() ? missing : *it;
}

// Unsigned integers pass through unchanged, and a signed integer passes only when it is
// non-negative, stored as unsigned. Negatives, floats (1500.0 included) and other types give none,
// and the row then has no duration_ms.
std::optional<Json> duration_ms(const Json& payload) {
  const Json& v = field(payload, "duration_ms");
  if (v.is_number_unsigned()) return v;
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return Json(v.get<std::uint64_t>());
  return std::nullopt;
}

bool string_equals(const Json& obj, const char* key, std::string_view expected) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// The checks run in this order, so an uncertain-submission error reads as cached whatever "ok"
// says. {"ok":true} is injected, {"ok":false,"mode":"cached"} is cached, and anything else,
// including a non-object, is failed.
std::string row_status(const Json& result) {
  if (string_equals(result, "error", "INJECT_SUBMISSION_UNCERTAIN")) return "cached";
  if (result.is_object()) {
    auto ok = result.find("ok");
    if (ok != result.end() && ok->is_boolean() && ok->get<bool>()) return "injected";
  }
  if (string_equals(result, "mode", "cached")) return "cached";
  return "failed";
}

// How the payload's "source_text" shows in the log line.
std::string source_text_word(const Json& payload) {
  // A key present as null and an empty string both read "null", while a missing key or a
  // non-string value reads "absent". Any other string shows the count util::count_scalars gives,
  // followed by "chars".
  const Json& v = field(payload, "source_text");
  if (v.is_null())
    return payload.is_object() && payload.contains("source_text") ? "null" : "absent";
  if (!v.is_string()) return "absent";
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) return "null";
  return fmt::format("{}chars", util::count_scalars(s));
}

}  // namespace

std::optional<std::string> allowed_string_field(const Json& value,
                                                std::initializer_list<std::string_view> allowed) {
  // The comparison is byte-exact: "Realtime" or "realtime " matches nothing, so the row's mode
  // falls back to realtime.
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  for (auto a : allowed) {
    if (s == a) return s;
  }
  return std::nullopt;
}

std::optional<Json> channel_tagged_payload(const Json& value, Channel channel) {
  if (!value.is_object()) return std::nullopt;
  // The function works on a copy, so the caller's value gains no channel key; an existing
  // "channel" in the copy is overwritten.
  Json copy = value;
  copy["channel"] = std::string(channel_name(channel));
  return copy;
}

std::optional<std::pair<std::string, Json>> mint_inject_row(
    const EmitHook& emit, Channel channel, const Json& payload, const InjectRequest& request,
    const std::optional<Json>& result, const KeepRowPictureFn& keep_picture,
    const std::shared_ptr<const Clock>& clock) {
  // Each answered request gives exactly one row, so a missing result yields only the log line, and
  // the caller gets none to send.
  if (!result) {
    forensic::forensic_tagged(
        "inject",
        fmt::format("inject:request DEDUPED as a duplicate (request_id={}) — no result frame and "
                    "NO TIMELINE ROW by design (ruling 2: one inject:result ⇔ one row); if this "
                    "was NOT a duplicate the phone's watchdog will report \"the PC did not "
                    "respond\"",
                    util::some_or_none(request.request_id)));
    return std::nullopt;
  }

  const std::int64_t now_ms = clock->unix_millis();
  std::string row_id;
  std::string_view id_from;
  // The id is chosen in order: request_id as "req:<id>", else entry_id verbatim, else a local id.
  // Only the first two can name the row again on a later delivery.
  if (request.request_id) {
    row_id = fmt::format("req:{}", *request.request_id);
    id_from = "request_id";
  } else if (request.entry_id) {
    row_id = *request.entry_id;
    id_from = "entry_id";
  } else {
    row_id = fmt::format("local:{}-{}", now_ms, g_local_rows.fetch_add(1));
    id_from = "local";
  }

  auto mode = allowed_string_field(field(payload, "mode"), {"realtime", "translate", "organize"});
  auto payload_entry_type =
      allowed_string_field(field(payload, "entry_type"), {"transcript", "image"});
  auto created_at = present_string(payload, "created_at");
  auto source_text = present_string(payload, "source_text");
  auto thumb_b64 = present_string(payload, "thumb_b64");
  auto entry_caption = present_string(payload, "entry_caption");
  auto device_label = present_string(payload, "device_label");
  auto duration = duration_ms(payload);

  // The payload's allowed entry_type wins; otherwise an image source makes an image row and
  // everything else a transcript.
  std::string entry_type = payload_entry_type          ? *payload_entry_type
                           : request.source == "image" ? "image"
                                                       : "transcript";
  std::string output_text = request.text;
  // The caption replaces the typed text only when the payload itself says "image"; an image row
  // derived from request.source keeps request.text.
  if (string_equals(payload, "entry_type", "image") && entry_caption) output_text = *entry_caption;
  // created_at and updated_at share one stamp: the payload's created_at when present, else the
  // receive time formatted as UTC.
  std::string stamp = created_at ? *created_at : forensic::format_utc_millis(now_ms);
  std::string status = row_status(*result);

  Json row = Json::object();
  row["id"] = row_id;
  row["mode"] = mode.value_or("realtime");
  row["status"] = status;
  row["edited"] = false;
  row["source_text"] = source_text ? Json(*source_text) : Json(nullptr);
  row["output_text"] = output_text;
  row["created_at"] = stamp;
  row["updated_at"] = stamp;
  row["entry_type"] = entry_type;
  if (thumb_b64) row["thumb_b64"] = *thumb_b64;

  bool full_image = false;
  // The picture is offered to the hook only for an image row from an image source, with both data
  // and mime present and a hook set. full_image is added only when the hook reports that it kept
  // the picture.
  if (entry_type == "image" && request.source == "image" && request.image_b64 &&
      request.image_mime && keep_picture) {
    full_image = keep_picture(row_id, *request.image_b64, *request.image_mime);
  }
  if (full_image) row["full_image"] = true;
  if (device_label) row["device_label"] = *device_label;
  if (duration) row["duration_ms"] = *duration;

  // The gaps only feed the log line; they change nothing in the row.
  std::vector<std::string_view> gaps;
  if (!created_at) gaps.push_back("created_at→received_at");
  if (!mode) gaps.push_back("mode→realtime(guess)");
  if (!device_label) gaps.push_back("device_label→none(row cannot name its phone)");
  if (id_from == "entry_id") {
    gaps.push_back(
        "request_id→absent(row addressed by entry_id: a RE-DELIVERY of this content would land "
        "on THIS row instead of adding one — RV-72)");
  } else if (id_from == "local") {
    gaps.push_back(
        "request_id+entry_id→absent(local-only address: nothing can name this row again)");
  }
  if (entry_type == "image") {
    if (!thumb_b64) {
      gaps.push_back("thumb_b64→absent(image row has no preview — it cannot be recognised)");
    }
    if (!entry_caption) {
      gaps.push_back(
          "entry_caption→absent(image row has no words — nothing renders under the thumbnail)");
    }
    if (!full_image) {
      gaps.push_back(
          "full_image→absent(picture not kept — opening the full image falls back to the "
          "thumbnail)");
    }
  }

  forensic::forensic_tagged(
      "timeline",
      fmt::format("row minted id={} id_from={} channel={} status={} source={} entry_type={} "
                  "chars={} source_text={} gaps=[{}]",
                  row_id, id_from, channel_name(channel), status, request.source, entry_type,
                  util::count_scalars(request.text), source_text_word(payload),
                  fmt::join(gaps, ", ")));

  if (emit) {
    // The event carries {"item": row, "channel": ...}. Tagging an object never fails, so with a
    // hook set the event is always sent.
    if (auto tagged = channel_tagged_payload(Json{{"item", std::move(row)}}, channel)) {
      emit("sorvane://history-updated", *tagged);
    }
  }
  // row_id is still intact here; only row was moved into the event.
  return std::make_pair(std::move(row_id), *result);
}

}  // namespace sorvane::socket
