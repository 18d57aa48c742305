// Staging a portable update: the verified package is checked (safe names, one top folder),
// unpacked into a fresh folder beside the installation, the unpacked tree is checked for the
// files a portable copy needs, and the breadcrumb is written. Answers the SwapJob the mover
// carries out. Runs on the apply command's blocking worker; touches nothing inside the
// installation folder.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/failure.hpp"
#include "update/swap_job.hpp"
#include "util/result.hpp"

namespace sorvane::update {

// The one top-level folder of a portable package.
inline constexpr std::string_view kPortableTopFolder = "Sorvane-portable";
// The files a staged portable tree must hold (non-empty), relative to its root, in check order.
inline constexpr std::array<std::string_view, 6> kRequiredStagedFiles = {
    "sorvane",
    "node",
    "resources/server.js",
    "resources/package.json",
    "resources/node_modules/sherpa-onnx-node/package.json",
    "resources/node_modules/sherpa-onnx-linux-x64/sherpa-onnx.node",
};
// The staged files that must be executable, whatever modes the archive carried.
inline constexpr std::array<std::string_view, 2> kStagedExecutables = {"sorvane", "node"};

struct StageInputs {
  std::filesystem::path install_dir;
  std::filesystem::path package;
  std::string top_folder{kPortableTopFolder};
  std::string from;
  std::string to;
  std::filesystem::path breadcrumb_dir;
};

// Only validates: archive_unreadable, archive_unsafe_entry or archive_layout_unexpected.
util::Status<UpdateError> open_package_zip(const std::filesystem::path& package,
                                           std::string_view top_folder);
// The job's paths beside `install_dir` under fresh names; none when it has no parent.
std::optional<SwapJob> plan_swap_layout(const std::filesystem::path& install_dir,
                                        std::string_view to, std::string_view from,
                                        std::string_view top_folder);
// Unpacks every file entry into `staging_dir`, which must not exist yet (it is created alone,
// never through something already there). Unix modes of the archive are kept as `mode & 0755`;
// every entry becomes a regular file.
util::Status<UpdateError> extract_update_zip(const std::filesystem::path& package,
                                             const std::filesystem::path& staging_dir);
// staged_tree_incomplete with the required paths that are missing, not files, empty, or (for
// the two executables) not executable.
util::Status<UpdateError> check_staged_tree(const std::filesystem::path& staged_root);

util::Result<SwapJob, UpdateError> stage_portable_update(const StageInputs& in);

}  // namespace sorvane::update
