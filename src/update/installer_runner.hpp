// The installer runner: the program started as "--sorvane-run-installer <install-job.json>" by
// the installer hand-off. With no window, no single-instance claim and no local server it checks
// the verified package once more, hands it to the privileged step (/usr/bin/pkexec running the
// installed program, which checks its own copy of the package and installs that with apt-get, see
// privileged_install.hpp), waits for it, relaunches the installed program once the old instance has let go of
// its lock file, and leaves what went wrong in the update breadcrumb. One thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "update/install_job.hpp"
#include "util/result.hpp"

namespace sorvane::update {

// pkexec's own exit codes: the password prompt dismissed, and authorization refused.
inline constexpr int kPkexecDismissed = 126;
inline constexpr int kPkexecNotAuthorized = 127;

// 0 and 3010 are successes; every other code is not.
bool installer_succeeded(int code);
// Starts argv[0] (a path, never searched for) with the standard handles, environment and folder
// inherited,
// and waits for it: its exit code (128 + the signal's number when a signal ended it), or the
// errno that kept it from starting.
util::Result<int, int> run_and_wait(const std::vector<std::string>& argv);
// Waits for the child `pid` to end: its exit code (128 + the signal's number when a signal ended
// it), or the errno of a failed wait.
util::Result<int, int> wait_exit_code(int pid);

struct RunnerSettings {
  std::filesystem::path app_dir;  // where the breadcrumb lives: local_app_dir
  // How long the relaunched program is looked for after the installer ended, and how often.
  std::chrono::milliseconds relaunch_deadline{30000};
  std::chrono::milliseconds relaunch_poll{250};
  // The old instance still ends while the installer runs; a relaunch that meets its lock would be
  // turned away. Bounded wait for the lock to be free, and how often it is tried.
  std::chrono::milliseconds lock_wait{90000};
  std::chrono::milliseconds lock_poll{100};
  std::function<bool()> instance_lock_free;
};

// Answers false, having done nothing, when the flag has no value; otherwise runs the mode to its
// end and answers true whatever happened.
bool run_installer_runner(const std::vector<std::string>& args, const RunnerSettings& settings);

}  // namespace sorvane::update
