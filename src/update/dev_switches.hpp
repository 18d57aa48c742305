// Self-update's test switches of a development build: the update service stand-in a test run of
// the real program may ask, the certificate authority that stand-in's certificate is signed by,
// and the dpkg database the install form is read from. A release build (SORVANE_RELEASE_BUILD=ON,
// the build `make deb` and `make portable` package) answers none to all of them whatever the
// environment says. Read from the environment on each call; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane::update {

// False in a release build: the switches below are then never read.
bool development_switches_honoured();

// `text` as an https origin on the loopback host ("https://127.0.0.1", "https://localhost" or
// "https://[::1]", optionally with a port from 1 to 65535; ASCII case and trailing "/" aside),
// lowered and without trailing "/". Anything else, a path, user information or a query included,
// is none.
std::optional<std::string> loopback_https_origin(std::string_view text);

// SORVANE_DEV_UPDATE_ORIGIN when it is such an origin.
std::optional<std::string> development_update_origin();
// SORVANE_DEV_UPDATE_CA_FILE (not empty), trusted in place of the system's authorities, and only
// while the stand-in origin is honoured.
std::optional<std::filesystem::path> development_update_ca_file();
// The installed form's privileged hand-off, for a test run without root: SORVANE_DEV_PKEXEC (the
// stand-in for /usr/bin/pkexec), SORVANE_DEV_ROOT_STEP (the program it runs in place of the
// installed /opt/sorvane/sorvane-desktop) and SORVANE_DEV_APT_GET (in place of /usr/bin/apt-get);
// each only when absolute.
std::optional<std::filesystem::path> development_pkexec();
std::optional<std::filesystem::path> development_root_step();
std::optional<std::filesystem::path> development_apt_get();
// SORVANE_DEV_DPKG_ADMIN_DIR, an absolute folder laid out like /var/lib/dpkg ("status",
// "info/<package>.list"), read in place of the system's database.
std::optional<std::filesystem::path> development_dpkg_admin_dir();

}  // namespace sorvane::update
