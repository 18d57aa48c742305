/*
 * Spawns the sorvane executable in a private session environment, and lets a test signal it, wait
 * for its exit with a time limit, and read its standard error and forensic log. LaunchEnv builds
 * the session folders and their variables. Launched layers them over a filtered copy of the
 * inherited environment and tracks whether the child was reaped, so its destructor kills only a
 * child that no wait collected.
 */
#include "support/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/log_capture.hpp"
#include "support/test_env.hpp"

extern char** environ;

namespace sorvane::testing {

std::filesystem::path sorvane_executable() {
  // A set but empty SORVANE_BINARY_DIR is ignored; otherwise the path comes from two folders above
  // the running test binary, so /b/tests/unit gives /b/sorvane.
  if (const char* dir = std::getenv("SORVANE_BINARY_DIR"); dir != nullptr && *dir != '\0') {
    return std::filesystem::path(dir) / "sorvane";
  }
  // The test binaries live in <build>/tests.
  std::error_code ec;
  // If the link cannot be read, self is empty and the result is just the relative path sorvane.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "sorvane";
}

LaunchEnv::LaunchEnv(const std::filesystem::path& r)
    : root(r), home(r / "home"), runtime(r / "runtime") {
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  vars["HOME"] = home.string();
  vars["XDG_DATA_HOME"] = (home / ".local/share").string();
  vars["XDG_CONFIG_HOME"] = (home / ".config").string();
  vars["XDG_CACHE_HOME"] = (home / ".cache").string();
  vars["XDG_STATE_HOME"] = (home / ".local/state").string();
  vars["XDG_RUNTIME_DIR"] = runtime.string();
}

Launched::Launched(const LaunchEnv& env, const std::filesystem::path& log,
                   std::map<std::string, std::string> extra, std::vector<std::string> args)
    : log_(log), stderr_path_(log.string() + ".stderr") {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    // Inherited session variables are dropped so the child cannot reach the tester's own display,
    // bus or sorvane settings.
    if (k.rfind("SORVANE_", 0) == 0 || k.rfind("XDG_", 0) == 0 || k == "DISPLAY" ||
        k == "WAYLAND_DISPLAY" || k == "DBUS_SESSION_BUS_ADDRESS") {
      continue;
    }
    vars[k] = kv.substr(eq + 1);
  }
  // Later assignments win in this order: inherited values, then LaunchEnv vars, then the log path,
  // then extra, so extra can override even SORVANE_FORENSIC_PATH.
  for (const auto& [k, v] : env.vars) vars[k] = v;
  vars["SORVANE_FORENSIC_PATH"] = log.string();
  for (auto& [k, v] : extra) vars[k] = v;

  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv point into env_strings and argv_strings, which must stay alive and unchanged
  // until posix_spawn returns.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = sorvane_executable().string();
  std::vector<std::string> argv_strings{exe};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard error goes to <log>.stderr and is truncated on each launch; standard input is
  // /dev/null so the program never reads from the test's terminal.
  posix_spawn_file_actions_addopen(&fa, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
}

Launched::~Launched() {
  // Kills and reaps only a child that no wait has collected, so no zombie is left and a reaped pid
  // is never signalled again.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Launched::signal(int signo) const {
  if (!reaped_) ::kill(pid_, signo);
}

std::optional<int> Launched::wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Launched::stderr_text() const { return read_all(stderr_path_); }

std::vector<std::string> Launched::log_entries() const {
  return testing::log_entries(read_all(log_));
}

bool Launched::wait_for_log(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (count_containing(log_entries(), needle) > 0) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace sorvane::testing
