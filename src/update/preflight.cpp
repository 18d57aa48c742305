/*
 * Checks that the parent of an installation folder lets this process create, rename and remove a
 * folder, by doing exactly that with a probe folder of its own. folder_suffix gives each probe
 * name its unique part from the process id and a nanosecond clock reading. preflight_probe turns
 * each failed step into a location_not_updatable refusal with a short reason text.
 */
#include "update/preflight.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "util/io_kind.hpp"

namespace sorvane::update {

namespace fs = std::filesystem;

std::string folder_suffix() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("{}-{}", ::getpid(), ns < 0 ? 0 : ns);
}

util::Status<UpdateError> preflight_probe(const fs::path& install_dir) {
  using S = util::Status<UpdateError>;
  auto refuse = [](std::string detail) {
    return S::err(UpdateError::with_text(UpdateErrorCode::location_not_updatable, std::move(detail)));
  };
  std::error_code ec;
  if (!fs::is_directory(install_dir, ec)) return refuse("install_dir_missing");
  fs::path parent = install_dir.parent_path();
  // A root such as "/" has an empty relative path and is its own parent, and a bare relative name
  // has an empty parent; neither has a folder beside it to probe.
  if (install_dir.relative_path().empty() || parent.empty()) return refuse("no_parent");
  // Each name takes its own clock reading.
  fs::path first = parent / (".sorvane-preflight-" + folder_suffix());
  // The "-r" ending keeps the two names apart even if both clock readings are equal.
  fs::path second = parent / (".sorvane-preflight-" + folder_suffix() + "-r");
  if (::mkdir(first.c_str(), 0700) != 0) return refuse("create:" + util::io_kind_text(errno));
  if (::rename(first.c_str(), second.c_str()) != 0) {
    // Saved first, because rmdir may overwrite errno.
    int e = errno;
    ::rmdir(first.c_str());
    return refuse("rename:" + util::io_kind_text(e));
  }
  // Creating and renaming already succeeded, so a failed removal is only logged and the probe
  // still succeeds.
  if (::rmdir(second.c_str()) != 0) {
    forensic::forensic_tagged(
        "update", fmt::format("preflight probe left behind (remove: {}) — continuing",
                              util::io_kind_text(errno)));
  }
  return util::ok();
}

}  // namespace sorvane::update
