#pragma once
// SHA-256 digests of files, by name or of an already open file. Any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "util/result.hpp"

namespace sorvane::update {

// 64 lower-case hexadecimal digits, read in 65,536-byte pieces.
util::Result<std::string, std::error_code> sha256_file(const std::filesystem::path& path);
// The digest and length of what an open file holds, read from its start (the file position is
// not used), for a check that must not reopen the file by name.
struct FileDigest {
  std::string sha256;
  std::uint64_t size = 0;
};
util::Result<FileDigest, std::error_code> sha256_fd(int fd);

}  // namespace sorvane::update
