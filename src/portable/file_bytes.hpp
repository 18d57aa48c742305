// Whole-file reads for the archive commands, failing with the system's text in the form the
// ZIP errors carry ("<message> (os error <n>)"). Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace sorvane::portable {

util::Result<std::vector<std::uint8_t>, std::string> read_file_bytes(
    const std::filesystem::path& path);

}  // namespace sorvane::portable
