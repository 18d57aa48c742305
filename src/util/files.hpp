// File helpers: the write through a temporary sibling file that every record uses, whole-file
// reads, and private (0700) folders. Any thread; two saves of one path may overlap (each writer
// has a temporary file of its own), and the last rename wins with a whole file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

namespace sorvane::util {

struct IoError {
  std::string text;  // the system's error text, with what failed
  friend bool operator==(const IoError&, const IoError&) = default;
};

// Creates the target's folder when missing, writes all bytes to a temporary file beside it named
// "<name><tmp_suffix>.<pid>-<n>" (unique to this writer), flushes it to disk, renames it over the
// target and flushes the folder, so the new name survives a power loss. The target keeps its old
// content until the rename. Files are created 0600. A failed write removes its temporary file.
Status<IoError> write_via_tmp(const std::filesystem::path& target, std::string_view bytes,
                              std::string_view tmp_suffix = ".tmp");

// Reads a whole regular file. Anything else (a folder, a FIFO, a device) is an error and is
// never waited on.
Result<std::string, IoError> read_file(const std::filesystem::path& path);
// As read_file, but a symbolic link is refused too: for the program's own records, which must
// never be read from outside their folder.
Result<std::string, IoError> read_own_file(const std::filesystem::path& path);

// Creates `dir` (and its parents; folders it creates are 0700) and makes the last component
// private (0700). Refuses a folder that is a link or belongs to another user.
Status<IoError> ensure_private_dir(const std::filesystem::path& dir);

// Creates the folders of `dir` that are missing, each 0700 (existing ones are left as they are).
Status<IoError> create_private_dirs(const std::filesystem::path& dir);
// The same, answering the system's error alone (empty when `dir` is a folder afterwards).
std::error_code make_private_dirs(const std::filesystem::path& dir);
// make_private_dirs, then `dir` itself must be a folder (not a link to one) of this user, and is
// made 0700 when it was wider: ELOOP for a link, ENOTDIR, EACCES for another user's folder.
std::error_code make_own_private_dir(const std::filesystem::path& dir);

}  // namespace sorvane::util
