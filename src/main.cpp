// The program's entry: the GTK window shell on an X display. Started with no display at all
// (the launch tests, a service session), it runs on the headless shell: no windows, but the
// single-instance claim, summons, signals and the exit report work.
#include <cstdio>
#include <cstdlib>

#include "lib.hpp"
#include "platform/headless_shell.hpp"
#include "platform/linux/gtk_app.hpp"

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  bool windowed = display != nullptr && *display != '\0';
  int code = sorvane::run(argc, argv,
                          windowed ? sorvane::platform::ShellFactory(sorvane::platform::linux_backend::gtk_shell_builder)
                                   : sorvane::platform::ShellFactory(sorvane::platform::headless_shell_builder));
  // Threads that live as long as the process (the summon listener) are still running: leave
  // without static destructors.
  std::fflush(nullptr);
  std::_Exit(code);
}
