// The privileged step of the installed form's update. The installer runner (a copy of the
// program in the user's own, writable updates folder) never hands that folder's file to the
// system's installer: it asks /usr/bin/pkexec to run the installed, root-owned program as
// "--sorvane-root-install <package> <size> <sha256>". That step copies the package into a fresh
// folder only it can write, checks the copy's length and SHA-256 against the figures it was
// given, and installs the copy with apt-get. A package swapped while the password prompt was
// open is therefore refused, whatever happens to the user's file afterwards.
//
// The step runs as root with root's home: it writes no log file, only one line on its standard
// error when it refuses. One thread; it ends the process with its exit code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::update {

inline constexpr std::string_view kRootInstallFlag = "--sorvane-root-install";

// The step's exit codes besides apt-get's own (0 installed, 100 refused).
inline constexpr int kRootStepUsage = 64;     // arguments missing or malformed
inline constexpr int kRootStepMismatch = 65;  // the copy is not the verified package
inline constexpr int kRootStepIoFailure = 74;  // the private folder, the copy or apt-get's start failed

// /usr/bin/pkexec, the installed program /opt/sorvane/sorvane-desktop, and /usr/bin/apt-get; a
// development build may name stand-ins (dev_switches.hpp).
std::filesystem::path pkexec_program();
std::filesystem::path root_step_program();
std::filesystem::path apt_get_program();

// The runner's command: pkexec running the installed program's privileged step on the package.
std::vector<std::string> installer_command(const std::string& package, std::uint64_t size,
                                           const std::string& sha256);

struct RootInstallSettings {
  // Where the private folder is made (a fresh "sorvane-install-XXXXXX" with mode 0700).
  std::filesystem::path private_parent = "/tmp";
  std::filesystem::path apt_get = apt_get_program();
};

// Copies `package` into a fresh private folder, checks the copy, runs apt-get's install on it and
// removes the folder again. apt-get's exit code, or one of the step's own codes.
int root_install(const std::filesystem::path& package, std::uint64_t size, const std::string& sha256,
                 const RootInstallSettings& settings = {});

// None unless `args` hold the flag; else runs the step on the three values after it and answers
// its exit code (kRootStepUsage when they are missing or malformed).
std::optional<int> root_install_mode(const std::vector<std::string>& args);

}  // namespace sorvane::update
