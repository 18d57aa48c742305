#include "lib.hpp"

#include <fmt/format.h>

#include "forensic/app_dirs.hpp"
#include "forensic/forensic_log.hpp"
#include "forensic/stderr_line.hpp"
#include "shell/exit_path.hpp"
#include "sidecar/port.hpp"

namespace sorvane {

int run(int /*argc*/, char** /*argv*/) {
  forensic::mark_process_start();
  forensic::forensic_init();
  forensic::install_panic_hook();
  auto port = sidecar::read_sidecar_port_env();
  if (port.is_err()) {
    auto text = port.error().display();
    forensic::forensic_tagged("startup", "REFUSING to launch: " + text);
    forensic::stderr_line(text);
    shell::report_exit(shell::ExitPath::StartupConfigRefused, shell::take_exit_snapshot(0, std::nullopt));
    return 0;
  }
  return 0;
}

}  // namespace sorvane
