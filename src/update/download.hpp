// The download of the planned package: the updates folder swept, the body streamed into
// "<filename>.part" (never more than the manifest's size), the length and SHA-256 checked, then
// the rename to the final name; and the body of `update_download`, which keeps the outcome in the
// session and tells the pages. Runs on a worker that may block; the session's lock is never held
// across the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "update/failure.hpp"
#include "update/file_digest.hpp"
#include "update/manifest.hpp"
#include "update/state.hpp"
#include "util/result.hpp"

namespace sorvane::update {

// local_app_dir/updates: the downloads, the partial file and the subfolder "mover".
std::filesystem::path updates_dir(const std::filesystem::path& app_dir);

// A name that stays one entry of the updates folder: not empty, not "." or "..", and without a
// path separator, NUL or other control character.
bool is_safe_package_name(std::string_view name);

struct SweepCounts {
  std::uint64_t removed = 0;
  std::uint64_t failed = 0;
};
// Deletes the regular files of `folder` (links followed), except keep_name and keep_name + ".part";
// a `folder` that is a link, or not a folder of this user's own, is left alone (0 and 0);
// folders and what is below them are left alone. Never fails.
SweepCounts sweep_updates_dir(const std::filesystem::path& folder, const std::optional<std::string>& keep_name);

struct DownloadLimits {
  std::chrono::milliseconds timeout{600000};
  std::optional<std::filesystem::path> ca_file;
};
using DownloadProgressFn = std::function<void(std::uint64_t received, std::uint64_t total)>;

// The closing checks of a finished body: length, digest, rename over the final name. Every
// failure deletes the partial file.
util::Result<VerifiedPackage, UpdateError> finish_part_file(const std::filesystem::path& partial,
                                                            const std::filesystem::path& final_path,
                                                            const UpdateArtifact& artifact);
// GET the artifact's url into folder/filename.part, then finish_part_file. No file is created for
// a refused status; every failure after the partial file's creation deletes it.
util::Result<VerifiedPackage, UpdateError> download_artifact(const UpdateArtifact& artifact,
                                                             const std::filesystem::path& folder,
                                                             const DownloadProgressFn& progress,
                                                             const DownloadLimits& limits = {});

// The body of `update_download`: a no-op answering the snapshot unless the plan is "available";
// the snapshot as "update:state" at both ends and throttled progress between. While another
// download runs it starts nothing and answers the snapshot, which shows that download running.
UpdateState update_download_blocking(UpdateSession& session, const EmitToPages& emit);

}  // namespace sorvane::update
