/*
 * Starts the external program that installs a verified update, then ends this one. The target
 * version is read from the current plan under the session lock. The runner or the mover is chosen
 * by install form and package kind. A failure removes the breadcrumb and is stored in the session.
 * Only a successful launch declares the exit path and calls `end_program`.
 */
#include "update/apply.hpp"

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "shell/exit_path.hpp"
#include "update/breadcrumb.hpp"
#include "update/mover.hpp"
#include "update/prefs.hpp"
#include "update/profile.hpp"
#include "update/spawn.hpp"
#include "update/staging.hpp"
#include "util/files.hpp"
#include "util/io_kind.hpp"

namespace sorvane::update {

namespace fs = std::filesystem;

namespace {

void log(std::string_view message) { forensic::forensic_tagged("update", message); }

UpdateError not_launched(std::string detail) {
  return UpdateError::with_text(UpdateErrorCode::installer_not_launched, std::move(detail));
}

}  // namespace

util::Result<std::uint32_t, UpdateError> launch_installer_runner(const InstallJob& job,
                                                                 const fs::path& exe,
                                                                 const fs::path& local_dir) {
  using R = util::Result<std::uint32_t, UpdateError>;
  // Steps run in order: folder, program copy, job file, spawn. Each failure carries its step's
  // prefix and I/O kind, and nothing made by earlier steps is removed.
  const fs::path dir = mover_dir(local_dir);
  if (auto ec = util::make_private_dirs(dir)) return R::err(not_launched("mkdir:" + util::io_kind_text(ec)));
  const fs::path copy = dir / kMoverExeName;
  if (auto ec = copy_program(exe, copy)) return R::err(not_launched("copy:" + util::io_kind_text(ec)));
  auto text = serialise_install_job(job);
  if (!text) return R::err(not_launched("serialize:path contains invalid UTF-8 characters"));
  const fs::path job_path = dir / kInstallJobFileName;
  if (auto w = write_record_in_place(job_path, *text); w.is_err()) {
    return R::err(not_launched("write_job:" + util::io_kind_text(w.error())));
  }
  // The spawned program is the copy in the mover folder, not `exe`. It receives the job file's
  // path after the runner flag.
  auto pid = spawn_program(copy, {std::string(kRunInstallerFlag), job_path.string()});
  if (pid.is_err()) return R::err(not_launched("spawn:" + util::io_kind_text(pid.error())));
  return R::ok(pid.value());
}

UpdateState update_apply_blocking(UpdateSession& session, const std::function<void()>& end_program) {
  // 1-3. What to install, read under the lock; the work runs without it.
  std::optional<VerifiedPackage> package;
  std::string to;
  {
    auto s = session.lock();
    package = s->verified;
  }
  // With nothing verified there is nothing to do: the snapshot is answered unchanged, with no
  // failure recorded.
  if (!package) return update_snapshot(session);
  {
    auto s = session.lock();
    // A later check may have replaced the plan the package was fetched for.
    if (const auto* available = s->plan ? std::get_if<PlanAvailable>(&*s->plan) : nullptr) {
      to = available->latest.text();
    }
  }
  // Without an available plan there is no target version, so the apply stops quietly.
  if (to.empty()) return update_snapshot(session);

  // 4. The running copy.
  const std::string from(kRunningVersion);
  const fs::path local_dir = session.env().app_dir();
  const InstallForm form = session.env().form();
  const std::optional<fs::path> exe = session.env().exe_path();

  // Each failure from here on also removes the breadcrumb, so the next start does not report an
  // update that never launched.
  auto fail = [&](const UpdateError& error) {
    log(fmt::format("apply failed — {}", display_update_error(error)));
    remove_breadcrumb(local_dir);
    session.lock()->failure = error;
    return update_snapshot(session);
  };

  // 5. Which hand-off, by form and kind.
  if (form.kind == InstallForm::Kind::msi && package->kind == kInstalledKind) {
    // 6. The installer runner.
    Breadcrumb crumb{from, to, PackageKind::msi, utc_stamp(), std::nullopt};
    // The breadcrumb is written before launching; a write failure is only logged and does not stop
    // the install.
    if (auto w = write_breadcrumb(local_dir, crumb); w.is_err()) {
      log(fmt::format("breadcrumb write failed: {}", util::io_kind_text(w.error())));
    }
    if (!exe) return fail(not_launched(fmt::format("current_exe:{}", util::io_kind_text(ENOENT))));
    InstallJob job{package->path, *exe, from, to, package->sha256, package->size};
    auto pid = launch_installer_runner(job, *exe, local_dir);
    if (pid.is_err()) return fail(pid.error());
    log(fmt::format("installer runner started (pid {})", pid.value()));
  } else if (form.kind == InstallForm::Kind::portable && package->kind == kPortableKind) {
    // 7. The mover.
    StageInputs in;
    // With no known executable, the install folder is an empty path and the program falls back to
    // the portable executable name inside it.
    in.install_dir = exe ? exe->parent_path() : fs::path();
    in.package = package->path;
    in.expected_size = package->size;
    in.expected_sha256 = package->sha256;
    in.from = from;
    in.to = to;
    in.breadcrumb_dir = local_dir;
    auto job = stage_portable_update(in);
    if (job.is_err()) return fail(job.error());
    const fs::path program = exe ? *exe : in.install_dir / std::string(kPortableExeName);
    auto pid = launch_mover(job.value(), program, local_dir);
    if (pid.is_err()) return fail(pid.error());
    log(fmt::format("mover started (pid {})", pid.value()));
  } else {
    // A form and kind that do not match, such as a portable copy given an installed-kind package,
    // is a failure, not a no-op.
    return fail(UpdateError::staged_tree_incomplete(
        {fmt::format("no installer path for form `{}` with kind `{}`", form.wire(), package->kind)}));
  }

  // 8. Handed off: this program ends normally.
  UpdateState snapshot = update_snapshot(session);
  // The snapshot is taken before `end_program`, so the answer reflects the state at hand-off.
  log("handing off to the installer and exiting normally");
  shell::declare_exit_path(shell::ExitPath::UpdateInstallHandoff);
  if (end_program) end_program();
  return snapshot;
}

}  // namespace sorvane::update
