// The process entry of the program: `run` (update modes, preparation, preflights, the
// single-instance claim or yield, the window shell's build and loop) and the wiring of the seams
// to the other subsystems. Main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/router.hpp"
#include "platform/window_shell.hpp"
#include "shell/neighbours.hpp"

namespace sorvane {

// The seams as the program wires them.
shell::Neighbours default_neighbours();
// The command router with every command body of this build.
std::shared_ptr<bridge::Router> program_router();

// True for a commit id of exactly 40 lower-case hexadecimal characters.
bool is_release_commit(std::string_view commit);
// "Sorvane <version> — sorvane-build-sha:<commit>", with the not-a-release suffix when it is not.
std::string build_banner(std::string_view commit);

// Runs the program with its command line (the program's path first) on the window shell that
// `shell_factory` builds; answers the process's exit status.
int run(const std::vector<std::string>& args, const platform::ShellFactory& shell_factory,
        const shell::Neighbours& neighbours);
int run(int argc, char** argv, const platform::ShellFactory& shell_factory);

}  // namespace sorvane
