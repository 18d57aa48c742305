// update-prefs.json: the automatic-check switch, the time of the last completed check and a
// version carried through unchanged; and `utc_stamp`, the UTC time stamps of the update records.
// The file is written in place (one truncating write, no temporary file). No lock of its own;
// any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace sorvane::update {

struct UpdatePrefs {
  bool auto_check = true;
  std::optional<std::string> last_success_check;
  std::optional<std::string> ignored_version;
  friend bool operator==(const UpdatePrefs&, const UpdatePrefs&) = default;
};

inline constexpr const char* kPrefsFileName = "update-prefs.json";

// Never fails: a missing, unreadable or malformed file (a duplicate key included) gives the
// defaults, silently.
UpdatePrefs read_update_prefs(const std::filesystem::path& folder);
// Creates the folder, then writes the whole record; the error of the step that failed.
util::Status<std::error_code> write_update_prefs(const std::filesystem::path& folder,
                                                 const UpdatePrefs& prefs);
// The pretty form as written: five lines, no final line end.
std::string serialise_update_prefs(const UpdatePrefs& prefs);

// "YYYY-MM-DDTHH:MM:SSZ" of the system clock; a time before 1970 gives 1970-01-01T00:00:00Z.
std::string utc_stamp();
std::string utc_stamp(std::chrono::system_clock::time_point at);

// Writes `bytes` to `path` in one whole-file write that creates (0600) or truncates the file.
// Shared by the update records; a symbolic link at `path` is refused (ELOOP).
util::Status<std::error_code> write_record_in_place(const std::filesystem::path& path,
                                                    const std::string& bytes);
// The whole file, or none on any failure; a symbolic link or a file over `cap` bytes gives none.
std::optional<std::string> read_record(const std::filesystem::path& path, std::size_t cap = 1 << 20);

}  // namespace sorvane::update
