// The process entry of the normal mode: `run` and what it wires together.
#pragma once

namespace sorvane {

// Runs the program with the command line; gives the process's exit status.
int run(int argc, char** argv);

}  // namespace sorvane
