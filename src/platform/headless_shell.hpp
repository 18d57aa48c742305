// A window shell without a display: no windows and no pages, a tray and menu that exist only in
// memory, message boxes answered No. It runs the main-thread loop (posted jobs, exit, SIGTERM,
// SIGINT and SIGHUP ending the loop) so that the program can start, keep its single-instance
// claim and answer summons where no graphical backend is wired. Build and run on the main thread;
// the App's members follow window_shell.hpp's thread rules.
#pragma once

#include "platform/window_shell.hpp"

namespace sorvane::platform {

// A builder whose build makes a headless App and runs setup on it. It installs the handlers of
// the three termination signals at build time, so a signal during setup ends the loop at once.
Builder headless_shell_builder();

}  // namespace sorvane::platform
