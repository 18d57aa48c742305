// swap-job.json, the job the mover hand-off leaves for the mover: which folder to replace by
// which staged tree, where to park the old one, which executable to wait for and to start, and
// the versions. Written in place (one truncating write); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace sorvane::update {

struct SwapJob {
  std::filesystem::path install_dir;
  std::filesystem::path staged_root;
  std::filesystem::path backup_dir;
  std::filesystem::path staging_dir;
  std::filesystem::path wait_exe;
  std::filesystem::path relaunch_exe;
  std::string from;
  std::string to;
  friend bool operator==(const SwapJob&, const SwapJob&) = default;
};

inline constexpr const char* kSwapJobFileName = "swap-job.json";
// The name prefixes of the folders an update places beside the installation folder.
inline constexpr std::string_view kStagingPrefix = ".sorvane-update-";
inline constexpr std::string_view kBackupPrefix = ".sorvane-backup-";

// The pretty form, eight members in field order, no final line end; or the writer's message
// ("path contains invalid UTF-8 characters") for a path or version that is not UTF-8.
util::Result<std::string, std::string> serialize_swap_job(const SwapJob& job);

// True when the job only names what an update of `install_dir` may touch: every path absolute
// and without "." or ".." parts; the backup and staging folders named with the update's
// prefixes beside the installation folder; the staged tree inside the staging folder; the two
// executables directly inside the installation folder. A job that fails this is refused: the
// mover removes and starts what it names.
bool swap_job_is_confined(const SwapJob& job);

// The job in `text`: all eight keys with string values, in any order, others ignored; and
// confined as above. None otherwise.
std::optional<SwapJob> parse_swap_job(std::string_view text);
// None for a missing or unreadable file, or one parse_swap_job refuses.
std::optional<SwapJob> read_swap_job(const std::filesystem::path& path);

}  // namespace sorvane::update
