#include "socket/local_reinject.hpp"

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "inject/image_payload.hpp"
#include "socket/row_pictures.hpp"
#include "util/text.hpp"

namespace sorvane::socket {
namespace {

using util::Json;

void log_timeline(const std::string& message) {
  forensic::forensic_tagged("timeline", message);
}

bool ok_of(const Json& result) {
  const auto it = result.find("ok");
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

// The result's mode in double quotes; "?" when it has no string mode.
std::string mode_of(const Json& result) {
  const auto it = result.find("mode");
  const std::string mode = it != result.end() && it->is_string() ? it->get<std::string>() : "?";
  return fmt::format("\"{}\"", mode);
}

}  // namespace

InjectRequest local_reinject_payload(std::string_view text, std::string_view id) {
  InjectRequest r;
  r.text = std::string(text);
  r.source = "history";
  r.entry_id = std::string(id);
  return r;
}

InjectRequest local_reinject_image_payload(std::string_view image_b64, std::string_view image_mime,
                                           std::string_view id) {
  InjectRequest r;
  r.source = "image";
  r.entry_id = std::string(id);
  r.image_b64 = std::string(image_b64);
  r.image_mime = std::string(image_mime);
  return r;
}

std::optional<Json> run_local_reinject_text(const RequestContext& context, std::string_view text,
                                            std::string_view id, const InjectOps& ops) {
  const InjectRequest request = local_reinject_payload(text, id);
  std::optional<Json> result = run_inject(request, context, true, ops);
  if (!result) {
    log_timeline(fmt::format(
        "local reinject entry_id={} produced NO result — run_inject deduped it (source={} is "
        "expected to bypass dedup; nothing was typed)",
        id, request.source));
    return std::nullopt;
  }
  log_timeline(
      fmt::format("local reinject entry_id={} chars={} → ok={} mode={} (no server round trip)", id,
                  util::count_scalars(text), ok_of(*result), mode_of(*result)));
  return result;
}

std::optional<Json> reinject_text_row(Sessions& sessions, std::string_view text,
                                      std::string_view id, const InjectOps& ops) {
  const std::optional<RequestContext> context = resident_session_context(sessions);
  if (!context) {
    log_timeline(fmt::format(
        "local re-inject REFUSED entry_id={} — no resident session, so no focus state machine "
        "exists to resolve a target against; NOTHING was typed",
        id));
    return std::nullopt;
  }
  return run_local_reinject_text(*context, text, id, ops);
}

std::optional<Json> run_local_reinject_image(const RequestContext& context,
                                             std::string_view image_b64,
                                             std::string_view image_mime, std::string_view id,
                                             const InjectOps& ops) {
  const InjectRequest request = local_reinject_image_payload(image_b64, image_mime, id);
  std::optional<Json> result = run_inject(request, context, true, ops);
  if (!result) {
    log_timeline(fmt::format(
        "local reinject IMAGE entry_id={} produced NO result — run_inject deduped it (source={} "
        "is expected to bypass dedup; nothing was pasted)",
        id, request.source));
    return std::nullopt;
  }
  log_timeline(fmt::format(
      "local reinject IMAGE entry_id={} mime={} b64_chars={} → ok={} mode={} (no server round "
      "trip)",
      id, image_mime, image_b64.size(), ok_of(*result), mode_of(*result)));
  return result;
}

std::optional<Json> timeline_reinject(Sessions& sessions, std::string text, std::string id,
                                      const InjectOps& ops) {
  return reinject_text_row(sessions, text, id, ops);
}

std::optional<Json> timeline_reinject_image(Sessions& sessions, std::string_view id,
                                            const InjectOps& ops) {
  // The picture first: a row without its original is refused for that, session or not.
  auto loaded = load_row_picture(timeline_images_dir(), id, std::nullopt);
  if (loaded.is_err()) {
    log_timeline(fmt::format(
        "local re-inject IMAGE REFUSED entry_id={} — {}; NOTHING was pasted (original-only by "
        "design: a preview must not impersonate the picture)",
        id, loaded.error()));
    return std::nullopt;
  }
  const std::string image_b64 = base64_encode(loaded.value().bytes);
  const std::string_view image_mime = inject::image_media_type(loaded.value().kind);
  const std::optional<RequestContext> context = resident_session_context(sessions);
  if (!context) {
    log_timeline(fmt::format(
        "local re-inject IMAGE REFUSED entry_id={} — no resident session, so no focus state "
        "machine exists to resolve a target against; NOTHING was pasted",
        id));
    return std::nullopt;
  }
  return run_local_reinject_image(*context, image_b64, image_mime, id, ops);
}

}  // namespace sorvane::socket
