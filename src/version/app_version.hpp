// The program's own version: the one text every part that names the version reads (the start-up
// banner, the application context, the handshake's `client_version`, self-update's comparisons).
// Defined in one source file, so a test build can link the same objects with another version.
// Any thread.
#pragma once

#include <string_view>

namespace sorvane {

extern const std::string_view kAppVersion;

}  // namespace sorvane
