// Runs a piece of a test in a forked child process, for what is once per process (the global
// forensic log, the panic hook) or may end the process. The child's standard error is captured.
// Call from the test's main thread while no other test threads run.
#pragma once

#include <functional>
#include <string>

namespace sorvane::testing {

struct ChildResult {
  int exit_code = -1;  // -1 when the child did not exit normally (a signal)
  std::string stderr_text;
};

// Forks; the child runs `body` and exits with its result (99 when it throws). The parent waits.
ChildResult run_in_child(const std::function<int()>& body);

}  // namespace sorvane::testing
