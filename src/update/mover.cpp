/*
 * Carries out the portable update swap. The running program calls launch_mover, which copies its
 * own executable into the mover folder, writes the swap job beside it and starts the copy with the
 * apply flag. That copy enters through mover_mode, reads the job and calls run_mover. run_mover
 * checks that the target is an installation, waits until the old executable opens for writing,
 * then swaps the folders by renames with rollback. Success relaunches the program and removes the
 * backup and staging folders. Failure annotates the breadcrumb, relaunches only when the old
 * folder is in place, and removes staging. FsOps carries the renames and removals so tests can
 * make them fail.
 */
#include "update/mover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "forensic/app_dirs.hpp"
#include "forensic/forensic_log.hpp"
#include "update/breadcrumb.hpp"
#include "update/install_form.hpp"
#include "update/prefs.hpp"
#include "update/spawn.hpp"
#include "update/staging.hpp"
#include "util/files.hpp"
#include "util/io_kind.hpp"

namespace sorvane::update {

namespace fs = std::filesystem;

namespace {

void log(std::string_view message) { forensic::forensic_tagged("update", message); }

// Reads errno, so it must run right after the failing call. That is why copy_program takes the
// error before closing `in`.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

fs::path mover_dir() { return mover_dir(forensic::local_app_dir()); }
fs::path mover_dir(const fs::path& local_dir) { return local_dir / "updates" / "mover"; }

// Copies in 64 KiB chunks and loops over short writes. EINTR retries the same read or write. A
// write of 0 bytes becomes io_error so the loop cannot spin. The first error is kept, and a close
// failure is reported only when nothing failed earlier.
std::error_code copy_program(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return last_error();
  // O_NOFOLLOW makes the open fail when `to` is a symbolic link. The 0700 mode applies only when
  // the file is created, hence the fchmod after the copy.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (out < 0) {
    auto ec = last_error();
    ::close(in);
    return ec;
  }
  std::error_code ec;
  char buf[64 * 1024];
  while (!ec) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = last_error();
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n && !ec;) {
      ssize_t put = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) ec = put < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      else done += put;
    }
  }
  if (!ec && ::fchmod(out, 0700) != 0) ec = last_error();
  if (::close(out) != 0 && !ec) ec = last_error();
  ::close(in);
  return ec;
}

std::error_code FsOps::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

// std::filesystem::remove_all on a missing path reports no error, so this answers true.
bool FsOps::remove_all(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return !ec;
}

// The order is directory, copy, serialization, job file, spawn. The job file exists before the
// spawn because the started mover reads it. Each failure stops with its own prefix and leaves
// earlier files in place. On success the answer is the child's pid.
util::Result<std::uint32_t, UpdateError> launch_mover(const SwapJob& job, const fs::path& exe,
                                                      const fs::path& local_dir) {
  using R = util::Result<std::uint32_t, UpdateError>;
  auto fail = [](std::string detail) {
    return R::err(UpdateError::with_text(UpdateErrorCode::mover_not_launched, std::move(detail)));
  };
  const fs::path dir = mover_dir(local_dir);
  if (auto ec = util::make_private_dirs(dir)) return fail("mkdir:" + util::io_kind_text(ec));
  const fs::path copy = dir / kMoverExeName;
  if (auto ec = copy_program(exe, copy)) return fail("copy:" + util::io_kind_text(ec));
  auto text = serialize_swap_job(job);
  if (text.is_err()) return fail("serialize:" + text.error());
  const fs::path job_path = dir / kSwapJobFileName;
  if (auto w = write_record_in_place(job_path, text.value()); w.is_err()) {
    return fail("write_job:" + util::io_kind_text(w.error()));
  }
  auto pid = spawn_program(copy, {std::string(kApplyUpdateFlag), job_path.string()});
  if (pid.is_err()) return fail("spawn:" + util::io_kind_text(pid.error()));
  return R::ok(pid.value());
}

// The limit is checked only after a failed open, so a file that opens on the first try succeeds
// even with a zero limit. With 90 s and 250 ms, about 360 attempts are made.
bool wait_for_exe_lock(const fs::path& path, std::chrono::milliseconds limit,
                       std::chrono::milliseconds poll) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    // Opening for writing (without changing anything) is refused while any process runs the
    // file. Non-blocking, so a FIFO planted there cannot hold the mover.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (std::chrono::steady_clock::now() - start >= limit) return false;
    std::this_thread::sleep_for(poll);
  }
}

// Three outcomes on failure. If parking fails, nothing moved and put_back stays false. If the
// second rename fails and the backup is renamed back, the text is "rolled_back:" with put_back
// true. If renaming back fails too, the text is "rollback_failed:first/second" and nothing is at
// install_dir. An empty `first` means success: the default outcome, swapped.
SwapOutcome swap_install_dir(const SwapJob& job, FsOps& fs) {
  if (auto ec = fs.rename(job.install_dir, job.backup_dir)) {
    return {"nothing_moved:park:" + util::io_kind_text(ec), false};
  }
  auto first = fs.rename(job.staged_root, job.install_dir);
  if (!first) return {};
  if (auto second = fs.rename(job.backup_dir, job.install_dir)) {
    return {fmt::format("rollback_failed:{}/{}", util::io_kind_text(first), util::io_kind_text(second)),
            false};
  }
  return {"rolled_back:" + util::io_kind_text(first), true};
}

SwapOutcome run_mover(const SwapJob& job, const MoverOptions& options) {
  FsOps real;
  // `real` lives for the whole call, so the reference stays valid.
  FsOps& fs = options.fs ? *options.fs : real;
  log(fmt::format("mover start — {} → {} (pid {})", job.from, job.to, ::getpid()));
  SwapOutcome outcome;
  // Only a folder that holds the program's own files beside the executable is swapped: a job
  // naming any other folder (a downloads folder the program was started from) moves nothing.
  if (!holds_portable_installation(job.install_dir) || job.wait_exe.parent_path() != job.install_dir) {
    outcome = {"nothing_moved:" + std::string(kNotAnInstallation), false};
  } else if (!wait_for_exe_lock(job.wait_exe, options.lock_limit, options.poll)) {
    outcome = {"nothing_moved:timeout_waiting_for_lock", false};
  } else {
    outcome = swap_install_dir(job, fs);
  }
  if (outcome.swapped()) {
    log("mover swapped the install directory");
    // A failed relaunch is only logged; the outcome stays swapped and cleanup still runs.
    auto pid = spawn_program(job.relaunch_exe, {});
    if (pid.is_ok()) {
      log(fmt::format("mover relaunched Sorvane (pid {})", pid.value()));
    } else {
      log(fmt::format("mover could NOT relaunch Sorvane ({}) — the new copy is in place, it just is "
                      "not running",
                      util::os_error_text(pid.error().value())));
    }
    bool backup_removed = fs.remove_all(job.backup_dir);
    bool staging_removed = fs.remove_all(job.staging_dir);
    log(fmt::format("mover cleanup — backup removed: {}, staging removed: {}", backup_removed,
                    staging_removed));
    return outcome;
  }
  const std::string& text = *outcome.failure;
  log(fmt::format("mover FAILED — {} (rolled back: {})", text, outcome.put_back));
  if (text.starts_with("rollback_failed")) {
    // Nothing is at the installation's place now: say where the old one is.
    log(fmt::format("mover left the previous installation at {} — it belongs at {}",
                    job.backup_dir.string(), job.install_dir.string()));
  }
  // An empty options.local_dir falls back to the app's own local folder.
  annotate_breadcrumb(job.to, options.local_dir.empty() ? forensic::local_app_dir() : options.local_dir,
                      text);
  // Relaunches only where the old folder is in place: after a rollback, or when nothing moved. The
  // backup is never removed on failure, so after rollback_failed the old installation is still
  // found at backup_dir.
  if (outcome.put_back || text.starts_with("nothing_moved")) {
    (void)spawn_program(job.relaunch_exe, {});
  }
  (void)fs.remove_all(job.staging_dir);
  return outcome;
}

// Answers true once the flag has a value, even for an unreadable job, so the caller goes no
// further.
bool mover_mode(const std::vector<std::string>& args) {
  auto job_path = flag_value(args, kApplyUpdateFlag);
  if (!job_path) return false;
  forensic::forensic_init();
  auto job = read_swap_job(*job_path);
  if (!job) {
    log(fmt::format("mover started with an unreadable job file at {} — doing nothing", *job_path));
    return true;
  }
  // The program's working folder may lie inside the folder about to be swapped away: the
  // relaunched program inherits this one, the mover's own folder.
  if (auto self = current_exe_path()) {
    // The relaunched program inherits this working folder, which is the mover folder, outside the
    // one being swapped.
    if (::chdir(self->parent_path().c_str()) != 0) {
      log(fmt::format("mover could not enter its own folder ({})", util::os_error_text(errno)));
    }
  }
  run_mover(*job);
  return true;
}

}  // namespace sorvane::update
