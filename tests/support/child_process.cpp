/*
 * Forks a child that runs the callable with its standard error sent to a temporary file made
 * before the fork; the parent waits for the child, reads that file back as the child's captured
 * output, then deletes it.
 */
#include "support/child_process.hpp"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "support/test_env.hpp"

namespace sorvane::testing {

ChildResult run_in_child(const std::function<int()>& body) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sorvane-child-XXXXXX").string();
  int err_fd = ::mkstemp(tmpl.data());
  if (err_fd < 0) throw std::runtime_error("mkstemp failed");
  // Flushing before the fork keeps buffered output from being written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(err_fd, STDERR_FILENO);
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(rc);
  }
  ::close(err_fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  ChildResult result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.stderr_text = read_all(tmpl);
  ::unlink(tmpl.c_str());
  return result;
}

}  // namespace sorvane::testing
