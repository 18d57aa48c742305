// File helpers: the write through a sibling ".tmp" file that every record uses, whole-file reads,
// and private (0700) folders. Any thread; two saves of the same path must not overlap (callers
// keep one lock per file).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace sorvane::util {

struct IoError {
  std::string text;  // the system's error text, with what failed
  friend bool operator==(const IoError&, const IoError&) = default;
};

// Creates the target's folder when missing, writes all bytes to "<name>.tmp" beside it, flushes
// it to disk, closes it and renames it over the target. The target keeps its old content until
// the rename. Files are created 0600. A temporary file left by a failure is not removed.
Status<IoError> write_via_tmp(const std::filesystem::path& target, std::string_view bytes,
                              std::string_view tmp_suffix = ".tmp");

Result<std::string, IoError> read_file(const std::filesystem::path& path);

// Creates `dir` (and its parents) and makes the last component private (0700). Refuses a folder
// that is a link or belongs to another user.
Status<IoError> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace sorvane::util
