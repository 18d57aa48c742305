/*
 * Keeps a small JSON record of an update in progress: source and target version, package kind,
 * start time and optional helper detail. `breadcrumb_verdict` reads it on a later start and counts
 * it completed only when its target equals the running version. It then logs the record and
 * deletes it, so each record yields at most one verdict.
 */
#include "update/breadcrumb.hpp"

#include <fmt/format.h>

#include "forensic/app_dirs.hpp"
#include "forensic/forensic_log.hpp"
#include "update/prefs.hpp"
#include "update/profile.hpp"

namespace sorvane::update {

namespace fs = std::filesystem;

util::OrderedJson UpdatePending::to_json() const {
  util::OrderedJson j = util::OrderedJson::object();
  j["outcome"] = outcome;
  j["from"] = from;
  j["to"] = to;
  // `detail` is always present in this object, as null when absent.
  j["detail"] = detail ? util::OrderedJson(*detail) : nullptr;
  return j;
}

std::optional<PackageKind> parse_package_kind(const util::Json& value) {
  // Comparing a JSON value to a string is false for any non-string, so a numeric or null kind is
  // refused.
  if (value == "msi") return PackageKind::msi;
  if (value == "portable") return PackageKind::portable;
  return std::nullopt;
}

std::string serialise_breadcrumb(const Breadcrumb& r) {
  util::OrderedJson j = util::OrderedJson::object();
  j["from"] = r.from;
  j["to"] = r.to;
  j["kind"] = r.kind == PackageKind::msi ? "msi" : "portable";
  j["started_at"] = r.started_at;
  // Unlike `to_json`, an absent detail leaves the key out entirely.
  if (r.detail) j["detail"] = *r.detail;
  return j.dump(2);
}

util::Status<std::error_code> write_breadcrumb(const fs::path& folder, const Breadcrumb& record) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return util::Status<std::error_code>::err(ec);
  return write_record_in_place(folder / kBreadcrumbFileName, serialise_breadcrumb(record));
}

std::optional<Breadcrumb> read_breadcrumb(const fs::path& folder) {
  auto bytes = read_record(folder / kBreadcrumbFileName);
  if (!bytes) return std::nullopt;
  // A key given twice is refused like any other malformed record.
  auto parsed = util::parse_strict(*bytes);
  if (parsed.is_err() || !parsed.value().is_object()) return std::nullopt;
  const util::Json& j = parsed.value();
  Breadcrumb r;
  // Each of the three text fields must exist and be a string; one miss refuses the whole record.
  for (auto [key, slot] : {std::pair{"from", &r.from}, std::pair{"to", &r.to},
                           std::pair{"started_at", &r.started_at}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
  }
  auto kind = j.find("kind");
  if (kind == j.end()) return std::nullopt;
  auto k = parse_package_kind(*kind);
  if (!k) return std::nullopt;
  r.kind = *k;
  auto detail = j.find("detail");
  // A null detail reads as absent; any other non-string refuses the record.
  if (detail != j.end() && !detail->is_null()) {
    if (!detail->is_string()) return std::nullopt;
    r.detail = detail->get<std::string>();
  }
  return r;
}

void remove_breadcrumb(const fs::path& folder) {
  std::error_code ec;
  // Errors, including a missing file, are ignored.
  fs::remove(folder / kBreadcrumbFileName, ec);
}

bool judge_breadcrumb(const Breadcrumb& record, std::string_view running_version) {
  return record.to == running_version;
}

void annotate_breadcrumb(std::string_view version, const fs::path& folder, std::string_view detail) {
  auto record = read_breadcrumb(folder);
  if (!record) {
    forensic::forensic_tagged(
        "update", fmt::format("helper has no breadcrumb to annotate (detail was: {})", detail));
    return;
  }
  // A record aimed at a different version is left untouched.
  if (record->to != version) return;
  record->detail = std::string(detail);
  (void)write_breadcrumb(folder, *record);
}

std::optional<UpdatePending> breadcrumb_verdict(const fs::path& folder,
                                                std::string_view running_version) {
  auto record = read_breadcrumb(folder);
  if (!record) return std::nullopt;
  bool completed = judge_breadcrumb(*record, running_version);
  const char* word = completed ? "completed" : "not_completed";
  forensic::forensic_tagged(
      "update", fmt::format("breadcrumb found: {} → {} ({}), verdict {}", record->from, record->to,
                            record->detail.value_or("no mover detail"), word));
  // A completed verdict drops the helper detail; only a not_completed one carries it.
  UpdatePending pending{word, record->from, record->to,
                        completed ? std::nullopt : record->detail};
  // Removed even when the verdict is not_completed, so a failed update is reported only once.
  remove_breadcrumb(folder);
  return pending;
}

std::optional<UpdatePending> breadcrumb_verdict() {
  return breadcrumb_verdict(forensic::local_app_dir(), kRunningVersion);
}

}  // namespace sorvane::update
