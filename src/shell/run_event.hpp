// The run-event handler: when the window shell's loop has ended, write the one exit report of
// the process (the declared exit path, or `undeclared`) and then stop the local server. Main
// thread.
#pragma once

#include "platform/window_shell.hpp"
#include "shell/neighbours.hpp"

namespace sorvane::shell {

void on_run_event(const platform::AppHandle& app, const platform::RunEvent& event,
                  const Neighbours& neighbours);

}  // namespace sorvane::shell
