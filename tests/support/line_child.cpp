/*
 * Spawns a program with pipes on its standard input and output, writes newline-terminated commands
 * to it and reads its replies one line at a time as JSON. Output is buffered between reads, so
 * extra lines that arrived in one chunk are kept for later calls. A failed pipe leaves both
 * descriptors at -1 and a failed spawn leaves pid_ at -1; neither case throws.
 */
#include "support/line_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "util/json.hpp"

extern char** environ;

namespace sorvane::testing {

LineChild::LineChild(const std::vector<std::string>& argv) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions still give it plain
  // copies on descriptors 0 and 1.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

LineChild::~LineChild() {
  // Closing the child's input first lets it see end of file before SIGTERM arrives.
  if (to_ >= 0) ::close(to_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (from_ >= 0) ::close(from_);
}

void LineChild::send(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(to_, l.data(), l.size());
}

LineChild::Json LineChild::read(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      auto parsed = util::parse_json(line);
      // A line that does not parse comes back as a JSON string holding the raw text.
      return parsed.is_ok() ? parsed.value() : Json(line);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    pollfd p{from_, POLLIN, 0};
    // The poll limit is the time still left, so a reply spread over several chunks still ends at
    // the one deadline; end of file or a read error also yields null.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
    char chunk[4096];
    auto n = ::read(from_, chunk, sizeof chunk);
    if (n <= 0) return nullptr;
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

LineChild::Json LineChild::ask(const std::string& line, std::chrono::milliseconds timeout) {
  if (!line.empty()) send(line);
  return read(timeout);
}

std::vector<std::string> fake_sni_watcher_argv() {
  const char* tree = std::getenv("SORVANE_SOURCE_DIR");
  return {"/usr/bin/python3", std::string(tree ? tree : ".") + "/tests/shell/fake_sni_watcher.py"};
}

}  // namespace sorvane::testing
