// Staging a portable update: the verified package is checked (safe names, one top folder),
// unpacked into a fresh folder beside the installation, the unpacked tree is checked for the
// files a portable copy needs, and the breadcrumb is written. Answers the SwapJob the mover
// carries out. Runs on the apply command's blocking worker; touches nothing inside the
// installation folder.
#pragma once

#include <array>
#include <cstdint>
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
// The pages' entry, beside the executable.
inline constexpr std::string_view kPagesIndex = "ui/index.html";
// Why a folder without the program's own files is not updated in place.
inline constexpr std::string_view kNotAnInstallation = "not_an_installation";
// The staged files that must be executable, whatever modes the archive carried.
inline constexpr std::array<std::string_view, 2> kStagedExecutables = {"sorvane", "node"};

// Whether `dir` is a portable installation: the required files (non-empty) and the pages'
// "ui/index.html" beside the executable. A folder that merely holds a copy of the executable (a
// downloads folder, say) is not one, and is never swapped away.
bool holds_portable_installation(const std::filesystem::path& dir);

struct StageInputs {
  std::filesystem::path install_dir;
  std::filesystem::path package;
  // The verified package's length and SHA-256: checked once more on the very file that is then
  // unpacked (size_mismatch, hash_mismatch or cannot_hash). Without a digest nothing is checked.
  std::optional<std::uint64_t> expected_size;
  std::optional<std::string> expected_sha256;
  std::string top_folder{kPortableTopFolder};
  std::string from;
  std::string to;
  std::filesystem::path breadcrumb_dir;
};

// Only validates: archive_unreadable ("io", "not_a_zip", "corrupt:<why>" or "too_large:<why>",
// the last for ZIP64 markers), archive_unsafe_entry or archive_layout_unexpected.
util::Status<UpdateError> open_package_zip(const std::filesystem::path& package,
                                           std::string_view top_folder);
// The job's paths beside `install_dir` under fresh names; none when it has no parent.
std::optional<SwapJob> plan_swap_layout(const std::filesystem::path& install_dir,
                                        std::string_view to, std::string_view from,
                                        std::string_view top_folder);
// Unpacks every folder and file entry into `staging_dir`, which must not exist yet (it is created
// alone, never through something already there). Unix modes of the archive are kept as
// `mode & 0755`; every file entry becomes a regular file. Refused before anything is written, as
// archive_unreadable: an encrypted entry ("encrypted:<name>"), entries that share bytes of the
// file ("corrupt:entries '<a>' and '<b>' overlap"), and a declared total larger than the package
// can unpack to ("too_large:…"); an entry whose content fails its CRC-32 is "crc:<name>".
util::Status<UpdateError> extract_update_zip(const std::filesystem::path& package,
                                             const std::filesystem::path& staging_dir);
// staged_tree_incomplete with the required paths that are missing, not files, empty, or (for
// the two executables) not executable.
util::Status<UpdateError> check_staged_tree(const std::filesystem::path& staged_root);

util::Result<SwapJob, UpdateError> stage_portable_update(const StageInputs& in);

}  // namespace sorvane::update
