// Launching the real `sorvane` executable in a private environment: its own HOME, XDG folders,
// runtime folder and forensic log under a temporary folder, so process tests run in parallel.
// Main test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sorvane::testing {

// $SORVANE_BINARY_DIR/sorvane.
std::filesystem::path sorvane_executable();

// The folders of one simulated user session.
struct LaunchEnv {
  explicit LaunchEnv(const std::filesystem::path& root);
  std::filesystem::path root, home, runtime;
  // Variables set for the child (on top of the inherited environment minus every SORVANE_ and
  // XDG_ variable).
  std::map<std::string, std::string> vars;
  std::filesystem::path lock_folder() const { return runtime / "sorvane"; }
};

class Launched {
 public:
  Launched(const LaunchEnv& env, const std::filesystem::path& log,
           std::map<std::string, std::string> extra = {}, std::vector<std::string> args = {});
  ~Launched();
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;
  pid_t pid() const { return pid_; }
  void signal(int signo) const;
  // The exit status, or nullopt when it did not end in time (it is then killed) or died by a signal.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string stderr_text() const;
  const std::filesystem::path& log() const { return log_; }
  // Waits (bounded) for a log entry containing `needle`.
  bool wait_for_log(const std::string& needle, std::chrono::milliseconds timeout) const;
  std::vector<std::string> log_entries() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path log_, stderr_path_;
};

}  // namespace sorvane::testing
