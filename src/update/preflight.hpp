// The preflight probe: proves that folders can be created and renamed beside an installation
// folder, which is what swapping a portable copy needs; and the unique suffix of the folders the
// update places there. Any thread; touches only its own probe folders.
#pragma once

#include <filesystem>
#include <string>

#include "update/failure.hpp"
#include "util/result.hpp"

namespace sorvane::update {

// "{pid}-{nanoseconds since 1970}" from a fresh reading of the clock (0 before 1970).
std::string folder_suffix();

// Creates ".sorvane-preflight-{suffix}" beside `install_dir`, renames it to the same name with
// "-r", and removes it. location_not_updatable with "install_dir_missing", "no_parent",
// "create:{kind}" or "rename:{kind}"; a probe folder left behind is logged and still succeeds.
util::Status<UpdateError> preflight_probe(const std::filesystem::path& install_dir);

}  // namespace sorvane::update
