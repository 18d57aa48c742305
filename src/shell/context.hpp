// The generated application context: the two windows ("main" and the capsule, both hidden at
// start), the identifier, the product name and version, the pages' content security policy and
// the program's icon. Pure data; built on the context thread, never touches a
// toolkit. Any thread.
#pragma once

#include <string_view>

#include "platform/window_shell.hpp"
#include "version/app_version.hpp"

namespace sorvane::shell {

using sorvane::kAppVersion;
inline constexpr std::string_view kAppIdentifier = "app.sorvane.windows";

platform::Context make_context();

}  // namespace sorvane::shell
