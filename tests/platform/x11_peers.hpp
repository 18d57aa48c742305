// Helpers of the x11 platform tests: child processes as independent X peers (xclip, xdotool, the
// peers built beside the tests), with their standard output read line by line and every child
// ended by its process id. Test thread only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sorvane::testing::x11 {

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class Child {
 public:
  // Starts argv[0] (looked up in PATH) with stdout on a pipe; `stdin_file` feeds its input.
  explicit Child(const std::vector<std::string>& argv, const EnvChanges& env = {},
                 const std::string& stdin_file = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!stdin_file.empty()) posix_spawn_file_actions_addopen(&actions, 0, stdin_file.c_str(), O_RDONLY, 0);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      if (env.count(name) == 0) env_strings.push_back(entry);
    }
    for (const auto& [name, value] : env)
      if (value) env_strings.push_back(name + "=" + *value);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // The next line of output, waiting at most `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }
  // The next line that starts with `prefix` (without the prefix), skipping others.
  std::optional<std::string> line_starting(const std::string& prefix, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto l = line(left);
      if (!l) return std::nullopt;
      if (l->rfind(prefix, 0) == 0) return l->substr(prefix.size());
    }
  }
  // All output until the child ends (at most `limit`), and its exit status (-1 when killed).
  std::pair<int, std::string> finish(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline)) {
    }
    int status = -1;
    if (pid_ > 0) {
      int raw = 0;
      pid_t done = 0;
      while ((done = waitpid(pid_, &raw, WNOHANG)) == 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (done == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &raw, 0);
      } else if (done == pid_ && WIFEXITED(raw)) {
        status = WEXITSTATUS(raw);
      }
      exited_ = true;
    }
    std::string all = std::move(buffer_);
    buffer_.clear();
    return {status, all};
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (out_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{out_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

// Runs a command to its end (at most `limit`): exit status and standard output.
inline std::pair<int, std::string> run(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  Child c(argv);
  return c.finish(limit);
}

// What an independent reader (xclip) gets from the CLIPBOARD for one target; nothing when the
// clipboard refused it.
inline std::optional<std::string> xclip_read(const std::string& target) {
  auto [status, out] = run({"xclip", "-o", "-selection", "clipboard", "-t", target});
  if (status != 0) return std::nullopt;
  return out;
}

inline std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace sorvane::testing::x11
