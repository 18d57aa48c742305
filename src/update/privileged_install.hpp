// The privileged step of the installed form's update. The installer runner (a copy of the
// program in the user's own, writable updates folder) never hands that folder's file to the
// system's installer: it asks /usr/bin/pkexec to run the installed, root-owned program as
// "--sorvane-root-install <package> <size> <sha256>". That step copies the package into a fresh
// folder only it can write, checks the copy's length and SHA-256 against the figures it was
// given, and installs the copy with apt-get. A package swapped while the password prompt was
// open is therefore refused, whatever happens to the user's file afterwards. It copies nothing
// larger than a package's bound, and only when the temporary folder has room for the copy with a
// margin to spare.
//
// The figures come from the job file, which the user (or anything running as the user) can
// rewrite, so they prove nothing about what the package is. Before apt-get the step therefore
// reads the copy's own control fields and installs only this program's package, built for this
// machine's architecture, at a version newer than the installed one. The user's file is looked
// at through an O_PATH descriptor first and read only when it is a regular file owned by the
// user who asked (PKEXEC_UID), so root never opens a device node or a FIFO on the user's word,
// and never reads more than one byte past the size it was given. A refusal names the path and
// what was wrong with it, never the length or digest of what root read.
//
// The step runs as root with root's home: it writes no log file, only one line on its standard
// error when it refuses. One thread; it ends the process with its exit code.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/dev_switches.hpp"

namespace sorvane::update {

inline constexpr std::string_view kRootInstallFlag = "--sorvane-root-install";

// The step's exit codes besides apt-get's own (0 installed, 100 refused).
inline constexpr int kRootStepUsage = 64;     // arguments missing or malformed
inline constexpr int kRootStepMismatch = 65;  // the copy is not the verified package
// The copy is the verified package but not this program's newer build for this machine: another
// package name, another architecture, a version not newer than the installed one, no control
// fields at all, or nothing installed to update.
inline constexpr int kRootStepNotOurs = 66;
// The size the step was given is above kRootStepMaxPackage, or root's temporary folder has too
// little room for a copy of that size with kRootStepFreeMargin to spare: nothing was copied.
inline constexpr int kRootStepTooLarge = 67;
inline constexpr int kRootStepNoRoom = 68;
inline constexpr int kRootStepIoFailure = 74;  // the private folder, the copy or apt-get's start failed

// The size is the job file's word, and the job file is the user's to rewrite, so it cannot be
// the only bound on what root copies into its temporary folder. The package is some tens of MiB
// (xz-compressed); even its whole unpacked tree, the local server's runtime and speech engine
// included, stays well below this bound, so no real update meets it, while a made-up size cannot
// fill root's temporary folder.
inline constexpr std::uint64_t kRootStepMaxPackage = 512ull << 20;
// Room the copy leaves free in the temporary folder: apt-get, and whatever else runs meanwhile,
// still needs some.
inline constexpr std::uint64_t kRootStepFreeMargin = 64ull << 20;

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
  // dpkg's database the installed version is read from: none for the system's own; a
  // development build may name another (dev_switches.hpp).
  std::optional<std::filesystem::path> dpkg_admin_dir = development_dpkg_admin_dir();
};

// The user who asked for the step: PKEXEC_UID, which pkexec sets, else the real user of this
// process (root running the step itself). None when PKEXEC_UID is set but not a user id.
std::optional<uid_t> asking_user();

// Copies `package` into a fresh private folder, checks the copy, reads its control fields, runs
// apt-get's install on it and removes the folder again. apt-get's exit code, or one of the
// step's own codes.
int root_install(const std::filesystem::path& package, std::uint64_t size, const std::string& sha256,
                 const RootInstallSettings& settings = {});

// None unless `args` hold the flag; else runs the step on the three values after it and answers
// its exit code (kRootStepUsage when they are missing or malformed).
std::optional<int> root_install_mode(const std::vector<std::string>& args);

}  // namespace sorvane::update
