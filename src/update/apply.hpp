// `update_apply`: hands the running program over to the installer runner (a packaged copy with
// a .deb) or to the mover (a portable copy with a portable archive), then ends the program.
// Runs on a blocking worker; the session's lock is held only to read it and to store a failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "update/failure.hpp"
#include "update/install_job.hpp"
#include "update/state.hpp"
#include "util/result.hpp"

namespace sorvane::update {

// Copies `exe` into the mover folder under `local_dir`, writes install-job.json there and starts
// the copy as installer runner. installer_not_launched with "mkdir:", "copy:", "serialize:",
// "write_job:" or "spawn:" and the failure.
util::Result<std::uint32_t, UpdateError> launch_installer_runner(const InstallJob& job,
                                                                 const std::filesystem::path& exe,
                                                                 const std::filesystem::path& local_dir);

// The body of `update_apply`. `end_program` declares nothing itself: it is called after the
// exit path is declared, to end the event loop with code 0. Answers the snapshot.
UpdateState update_apply_blocking(UpdateSession& session, const std::function<void()>& end_program);

}  // namespace sorvane::update
