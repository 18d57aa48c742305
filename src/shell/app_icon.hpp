// The program's own icon, drawn at run time: a rounded square in the brand colour with a white
// microphone. Used as the windows' icon (big and small size). Pure computation; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/window_shell.hpp"

namespace sorvane::shell {

platform::Image draw_app_icon(std::uint32_t size);

// The sizes the windows get, biggest first.
std::vector<platform::Image> app_icons();

}  // namespace sorvane::shell
