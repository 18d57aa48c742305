// update-pending.json, the breadcrumb an update leaves for the next start: which version it came
// from and went to, which hand-off it was, when it began and, after a failure, the helper's
// outcome. `breadcrumb_verdict` turns it into the pending verdict once at start. Runs on the
// thread that calls it; the file is not locked (the hand-off order keeps writers apart).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace sorvane::update {

enum class PackageKind { msi, portable };

struct Breadcrumb {
  std::string from;
  std::string to;
  PackageKind kind = PackageKind::msi;
  std::string started_at;
  std::optional<std::string> detail;
  friend bool operator==(const Breadcrumb&, const Breadcrumb&) = default;
};

// The verdict on the previous update attempt, kept by the UpdateSession until dismissed.
struct UpdatePending {
  std::string outcome;  // "completed" or "not_completed"
  std::string from;
  std::string to;
  std::optional<std::string> detail;
  util::OrderedJson to_json() const;
  friend bool operator==(const UpdatePending&, const UpdatePending&) = default;
};

inline constexpr const char* kBreadcrumbFileName = "update-pending.json";

std::optional<PackageKind> parse_package_kind(const util::Json& value);
std::string serialise_breadcrumb(const Breadcrumb& record);
util::Status<std::error_code> write_breadcrumb(const std::filesystem::path& folder,
                                               const Breadcrumb& record);
// None for a missing file, a read error or anything the format refuses; never logs.
std::optional<Breadcrumb> read_breadcrumb(const std::filesystem::path& folder);
void remove_breadcrumb(const std::filesystem::path& folder);
// Completed exactly when `to` equals the running version byte for byte.
bool judge_breadcrumb(const Breadcrumb& record, std::string_view running_version);
// The helpers' way of leaving their outcome for the next start.
void annotate_breadcrumb(std::string_view version, const std::filesystem::path& folder,
                         std::string_view detail);
// Judges, logs and removes the breadcrumb in `folder`; none when there is no readable one.
std::optional<UpdatePending> breadcrumb_verdict(const std::filesystem::path& folder,
                                                std::string_view running_version);
// The same on local_app_dir and the program's own version: what setup calls.
std::optional<UpdatePending> breadcrumb_verdict();

}  // namespace sorvane::update
