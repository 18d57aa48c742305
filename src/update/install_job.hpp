// install-job.json, the job the installer hand-off leaves for the installer runner: which package
// to install, which program to start again afterwards, the versions, and the package's SHA-256
// so the runner can check it has the verified bytes in hand. Written in place (one truncating
// write); any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace sorvane::update {

// The start mode that runs an install job: "--sorvane-run-installer <job>" or "=<job>".
inline constexpr std::string_view kRunInstallerFlag = "--sorvane-run-installer";

struct InstallJob {
  std::filesystem::path package;
  std::filesystem::path relaunch_exe;
  std::string from;
  std::string to;
  // Lower-case hex SHA-256 of the package and its length; a job written by an older hand-off may
  // lack them (the runner then installs nothing).
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  friend bool operator==(const InstallJob&, const InstallJob&) = default;
};

inline constexpr const char* kInstallJobFileName = "install-job.json";

// The pretty form: one member per line, indented by two spaces, no final line end. A path or
// version that is not valid UTF-8 cannot be written as JSON: none.
std::optional<std::string> serialise_install_job(const InstallJob& job);
// Creates or truncates `path` and writes the whole job.
util::Status<std::error_code> write_install_job(const std::filesystem::path& path,
                                                const InstallJob& job);
// The job in `text`: the four keys package, relaunch_exe, from, to are required strings; a key
// given twice is refused; "sha256", when present, must be 64 lower-case hex digits, and "size" an
// unsigned whole number; other keys are ignored. None when anything is wrong.
std::optional<InstallJob> parse_install_job(std::string_view text);
// Reads and parses the file; none when it cannot be read or is not a valid job.
std::optional<InstallJob> read_install_job(const std::filesystem::path& path);

}  // namespace sorvane::update
