// Starting the update helpers and the relaunched program, and reading the helpers' own command
// line. `spawn_program` starts a program detached from the caller: in a session of its own, with
// no descriptor beyond the three standard ones, never waited for, outliving the caller. Any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/result.hpp"

namespace sorvane::update {

// The value of `flag` among `args` (the program's own path first): the argument after an exact
// `flag`, or what follows "flag=" in one argument. A flag given last, or "flag=" with nothing
// after it, is no value. Exact, case-sensitive comparisons.
std::optional<std::string> flag_value(std::span<const std::string> args, std::string_view flag);

// Starts `program` (a path, not searched on PATH) with `args` after its own path, inheriting the
// environment, the working folder and the standard descriptors; every other descriptor is closed
// in the child. Answers the child's process id, or the error that kept it from starting (a
// program that does not exist or cannot be executed included).
util::Result<std::uint32_t, std::error_code> spawn_program(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args);

}  // namespace sorvane::update
