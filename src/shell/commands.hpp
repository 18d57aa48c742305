// The bodies of the page commands that belong to the application shell: show_main,
// append_forensic, offline_state and offline_set. The command router calls
// `shell_command`; any thread.
#pragma once

#include "platform/window_shell.hpp"
#include "shell/neighbours.hpp"

namespace sorvane::shell {

// True when the name is one of the shell's commands (the reply is then sent).
bool shell_command(const platform::AppHandle& app, platform::Invocation& invocation,
                   const Neighbours& neighbours);

}  // namespace sorvane::shell
