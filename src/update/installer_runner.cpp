#include "update/installer_runner.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "update/breadcrumb.hpp"
#include "update/download.hpp"
#include "update/install_job.hpp"
#include "update/privileged_install.hpp"
#include "update/spawn.hpp"
#include "util/io_kind.hpp"

extern char** environ;

namespace sorvane::update {

namespace fs = std::filesystem;

namespace {

void log_update(const std::string& message) { forensic::forensic_tagged("update", message); }

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// Polls `ready` until it answers true or `limit` has passed; its last answer.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

// The package must still be the file that was verified: the same digest, checked right before
// the hand-off (the installer runs it with the system's rights). Absolute, so that apt-get takes
// it for a file and never for the name of a package.
std::optional<std::string> package_changed(const InstallJob& job) {
  const fs::path& package = job.package;
  if (!package.is_absolute()) return std::string("the package path is not absolute");
  if (!job.sha256 || job.sha256->empty()) return std::string("the job names no digest");
  if (!job.size) return std::string("the job names no size");
  auto digest = sha256_file(package);
  if (digest.is_err()) return "read: " + util::os_error_text(digest.error().value());
  if (digest.value() != *job.sha256) return "sha256 " + digest.value() + " where " + *job.sha256 + " was verified";
  return std::nullopt;
}

// The privileged step's own refusals, by its exit code: the log line and the kind the
// breadcrumb records. Nothing was installed in any of them.
struct StepRefusal {
  std::string line;
  std::string kind;
};
std::optional<StepRefusal> step_refusal(int code, const InstallJob& job) {
  const std::string package = job.package.string();
  switch (code) {
    case kRootStepMismatch:
      // The privileged step's own copy was not the verified package: swapped while the password
      // prompt was open.
      return StepRefusal{fmt::format("installer runner — {} changed before the privileged step copied it; it is "
                                     "not the verified package — not handed to the installer",
                                     package),
                         util::kIoInvalidData};
    case kRootStepNotOurs:
      // The package is the verified file, but the privileged step read in it another program, a
      // build for another machine or a version that is not newer: the job was not the one the
      // hand-off wrote.
      return StepRefusal{fmt::format("installer runner — the privileged step REFUSED {}: it is not Sorvane's next "
                                     "version for this machine — not handed to the installer",
                                     package),
                         util::kIoInvalidData};
    case kRootStepTooLarge:
      // No package of ours is that large: the job's size was not the one the hand-off wrote.
      return StepRefusal{fmt::format("installer runner — the privileged step REFUSED {}: the job names {} bytes, "
                                     "above the {} bytes a package may have — not handed to the installer",
                                     package, job.size.value_or(0), kRootStepMaxPackage),
                         util::io_kind_text(EFBIG)};
    case kRootStepNoRoom:
      return StepRefusal{fmt::format("installer runner — the privileged step REFUSED {}: root's temporary folder "
                                     "lacks room for {} bytes with {} bytes to spare — not handed to the installer",
                                     package, job.size.value_or(0), kRootStepFreeMargin),
                         util::io_kind_text(ENOSPC)};
    default:
      return std::nullopt;
  }
}

}  // namespace

bool installer_succeeded(int code) { return code == 0 || code == 3010; }

util::Result<int, int> run_and_wait(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ);
  if (rc != 0) return util::Err(rc);
  return wait_exit_code(pid);
}

util::Result<int, int> wait_exit_code(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return util::Err(errno);
  }
  if (WIFEXITED(status)) return util::Ok(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return util::Ok(128 + WTERMSIG(status));
  return util::Ok(-1);
}

bool run_installer_runner(const std::vector<std::string>& args, const RunnerSettings& settings) {
  auto job_path = flag_value(args, kRunInstallerFlag);
  if (!job_path) return false;
  forensic::forensic_init();

  auto job = read_install_job(*job_path);
  if (!job) {
    log_update(fmt::format("installer runner started with an unreadable job file at {} — doing nothing", *job_path));
    return true;
  }
  const fs::path& folder = settings.app_dir;
  log_update(fmt::format("installer runner start — {} → {} (pid {}), package {}", job->from, job->to, ::getpid(),
                         job->package.string()));
  const fs::path relaunch_exe = job->relaunch_exe;
  auto relaunch = [&]() { return spawn_program(relaunch_exe, {}); };

  // A package that is not the verified one never reaches the installer.
  if (auto changed = package_changed(*job)) {
    log_update(fmt::format("installer runner — {} is not the verified package ({}) — not handed to the installer",
                           job->package.string(), *changed));
    annotate_breadcrumb(job->to, folder, fmt::format("installer_not_started:{}", util::kIoInvalidData));
    (void)relaunch();
    return true;
  }

  auto ran = run_and_wait(installer_command(job->package.string(), *job->size, *job->sha256));
  if (ran.is_err()) {
    log_update(fmt::format("installer runner — pkexec would not start ({})", util::os_error_text(ran.error())));
    annotate_breadcrumb(job->to, folder, "installer_not_started:" + util::io_kind_text(ran.error()));
    (void)relaunch();
    return true;
  }
  const int code = ran.value();
  if (auto refused = step_refusal(code, *job)) {
    log_update(refused->line);
    annotate_breadcrumb(job->to, folder, "installer_not_started:" + refused->kind);
    (void)relaunch();
    return true;
  }
  log_update(fmt::format("installer runner — pkexec exited with {} ({})", code,
                         installer_succeeded(code) ? "success" : "NOT a success"));

  if (!wait_until([&] { return present(relaunch_exe); }, settings.relaunch_deadline, settings.relaunch_poll)) {
    log_update(fmt::format("installer runner — {} never appeared; nothing was started", relaunch_exe.string()));
    annotate_breadcrumb(job->to, folder, fmt::format("not_relaunched:missing_exe:{}", code));
    return true;
  }
  if (!installer_succeeded(code)) annotate_breadcrumb(job->to, folder, fmt::format("installer_refused:{}", code));
  // The instance that handed over may still be ending: a relaunch that met its lock would only
  // summon it and leave, and then nothing would run.
  if (settings.instance_lock_free &&
      !wait_until(settings.instance_lock_free, settings.lock_wait, settings.lock_poll)) {
    log_update(fmt::format("installer runner — the old instance still holds its lock file after {} ms; relaunching "
                           "anyway",
                           settings.lock_wait.count()));
  }
  auto started = relaunch();
  if (started.is_ok()) {
    log_update(fmt::format("installer runner relaunched Sorvane (pid {})", started.value()));
  } else {
    log_update(fmt::format("installer runner could NOT start Sorvane ({}) — it is installed, it just is not running",
                           util::os_error_text(started.error().value())));
    annotate_breadcrumb(job->to, folder, "not_relaunched:spawn:" + util::io_kind_text(started.error()));
  }
  return true;
}

}  // namespace sorvane::update
