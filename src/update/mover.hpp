// The mover: a copy of the program, started with "--sorvane-apply-update <swap-job.json>" after
// the program has ended, that swaps a portable installation folder for the staged new one by
// renames, puts the old folder back when the swap fails, starts the program again and removes
// the leftovers. Also its launch from the running program. The mover mode runs on the process's
// main thread before anything else of the program starts; `launch_mover` on the apply worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "update/failure.hpp"
#include "update/swap_job.hpp"
#include "util/result.hpp"

namespace sorvane::update {

inline constexpr std::string_view kApplyUpdateFlag = "--sorvane-apply-update";
// The copy of the program that runs as mover or installer runner, in the mover folder.
inline constexpr const char* kMoverExeName = "sorvane-update-mover";

// local_app_dir/updates/mover (not created).
std::filesystem::path mover_dir();
std::filesystem::path mover_dir(const std::filesystem::path& local_dir);

// Copies the program at `from` over `to` (created 0700, replaced when present, a link there
// refused), executable by its owner. Fails with ETXTBSY while `to` is running.
std::error_code copy_program(const std::filesystem::path& from, const std::filesystem::path& to);

// The file operations of the swap, replaceable so that tests can make any one of them fail.
class FsOps {
 public:
  virtual ~FsOps() = default;
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // True when nothing is left at `path` (also when there was nothing).
  virtual bool remove_all(const std::filesystem::path& path);
};

struct MoverOptions {
  std::chrono::milliseconds lock_limit{90'000};
  std::chrono::milliseconds poll{250};
  FsOps* fs = nullptr;                  // null: the real file system
  std::filesystem::path local_dir;      // the breadcrumb's folder; empty: local_app_dir
};

struct SwapOutcome {
  std::optional<std::string> failure;  // none: swapped
  bool put_back = false;               // after a failure: the old folder is in place again
  bool swapped() const { return !failure; }
  friend bool operator==(const SwapOutcome&, const SwapOutcome&) = default;
};

// Copies `exe` into the mover folder under `local_dir`, writes swap-job.json there and starts
// the copy in mover mode. mover_not_launched with "mkdir:", "copy:", "serialize:", "write_job:"
// or "spawn:" and the failure; nothing already written is undone.
util::Result<std::uint32_t, UpdateError> launch_mover(const SwapJob& job,
                                                      const std::filesystem::path& exe,
                                                      const std::filesystem::path& local_dir);

// True when the file opens for writing within `limit` (tried every `poll`); a running program's
// file does not (ETXTBSY), nor does a missing one.
bool wait_for_exe_lock(const std::filesystem::path& path, std::chrono::milliseconds limit,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(250));

// Parks install_dir at backup_dir, moves staged_root into its place, and moves the old folder
// back when that fails.
SwapOutcome swap_install_dir(const SwapJob& job, FsOps& fs);

// The whole mover run on a read job: wait, swap, relaunch and clean up, or annotate the
// breadcrumb, start the old program where it is in place, and remove the staging folder.
SwapOutcome run_mover(const SwapJob& job, const MoverOptions& options = {});

// The entry's first question: false (having done nothing) unless `args` carry the flag with a
// value; else opens the log, reads the job, moves to the mover's own folder and runs the mover,
// and answers true.
bool mover_mode(const std::vector<std::string>& args);

}  // namespace sorvane::update
