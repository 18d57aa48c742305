// Install form detection: a development build, a copy installed by the system package, a portable
// copy, or unknown, from the running executable's path and from dpkg's own files (read as files,
// never through a subprocess). Nothing is cached. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sorvane::update {

struct InstallForm {
  enum class Kind { dev, msi, portable, unknown, unsupported_platform };
  Kind kind = Kind::unknown;
  std::filesystem::path location;  // msi only: the install location holding the executable
  const char* wire() const;
  friend bool operator==(const InstallForm&, const InstallForm&) = default;
};

// The folders where dpkg says the package is installed: the folder of the file list's line that
// ends in "/sorvane-desktop", when the status stanza of the package says "install ok installed".
// The status file is read only when a file list exists. Never fails.
std::vector<std::filesystem::path> installed_locations(const std::filesystem::path& admin_dir);
bool path_within(const std::filesystem::path& folder, const std::filesystem::path& path);
InstallForm classify_install_form(const std::filesystem::path& exe,
                                  const std::vector<std::filesystem::path>& locations);
// The running executable ("/proc/self/exe", a " (deleted)" mark of a replaced file removed);
// none when the system cannot give it.
std::optional<std::filesystem::path> current_exe_path();
// The folder of the running executable; empty when unknown.
std::filesystem::path current_exe_dir();
// A copy run from a CMake build folder is a development run.
bool is_build_tree_exe(const std::filesystem::path& exe);
// The detection for `exe` (none: unknown) against the dpkg database in `admin_dir`.
InstallForm install_form(const std::optional<std::filesystem::path>& exe,
                         const std::filesystem::path& admin_dir);
// The running executable against /var/lib/dpkg (a development build: the folder a test names in
// SORVANE_DEV_DPKG_ADMIN_DIR).
InstallForm install_form();

}  // namespace sorvane::update
