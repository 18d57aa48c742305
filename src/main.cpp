// The program's entry. Until the GTK window shell is wired, the program runs on the headless
// shell: no windows, but the single-instance claim, summons, signals and the exit report work.
#include <cstdio>
#include <cstdlib>

#include "lib.hpp"
#include "platform/headless_shell.hpp"

int main(int argc, char** argv) {
  int code = sorvane::run(argc, argv, sorvane::platform::headless_shell_builder);
  // Threads that live as long as the process (the summon listener) are still running: leave
  // without static destructors.
  std::fflush(nullptr);
  std::_Exit(code);
}
