// The Linux profile of self-update: the names and keys the update steps look for on this
// platform. Pure data.
#pragma once

#include <string_view>

#include "version/app_version.hpp"

namespace sorvane::update {

// The running build's own version text, the `current_version` of every snapshot.
inline const std::string_view& kRunningVersion = sorvane::kAppVersion;
// The manifest's key for this platform.
inline constexpr std::string_view kPlatformKey = "linux-x64";
// The manifest kinds of the two forms: the system package and the portable archive. The install
// form of a packaged copy keeps its wire value "msi" (installed by the system's installer).
inline constexpr std::string_view kInstalledKind = "deb";
inline constexpr std::string_view kPortableKind = "portable-zip";
// The executable of the portable form, and the one the .deb installs in its folder.
inline constexpr std::string_view kPortableExeName = "sorvane";
inline constexpr std::string_view kInstalledExeName = "sorvane-desktop";
// The package's name in dpkg's database, and that database's default folder.
inline constexpr std::string_view kPackageName = "sorvane";
inline constexpr std::string_view kDpkgAdminDir = "/var/lib/dpkg";

}  // namespace sorvane::update
