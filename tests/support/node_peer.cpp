/*
 * Runs a Node script from tests/fixtures that takes one JSON command per line and reports JSON
 * lines back. A reader thread parses each output line into reports_ under mu_, wakes waiters
 * through cv_, and sets eof_ when the output closes. Construction waits for a first report with a
 * ready key. Two cursors let command find its done report while wait_for still sees the reports
 * that command caused.
 */
#include "support/node_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/test_env.hpp"

extern char** environ;

namespace sorvane::testing {

NodePeer::NodePeer(const std::string& script, const std::vector<std::string>& args,
                   std::chrono::milliseconds ready_timeout) {
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::string path = (source_dir() / "tests" / "fixtures" / script).string();
  std::vector<std::string> argv_s{"node", path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
  int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  // The pipe ends are stored before the spawn check so a failed spawn can close them; the reader
  // thread is never started in that case.
  if (rc != 0) {
    ::close(in_fd_);
    ::close(out_fd_);
    throw std::runtime_error("cannot start node");
  }
  reader_ = std::thread([this] { read_loop(); });

  std::unique_lock lk(mu_);
  // Wakes on the first report or on end of output; an early exit, or a first report without a
  // ready key, fails construction.
  bool ok = cv_.wait_for(lk, ready_timeout, [&] { return eof_ || !reports_.empty(); });
  if (!ok || reports_.empty() || !reports_.front().contains("ready")) {
    lk.unlock();
    // The lock is released first because shutdown joins the reader, which needs mu_ to push its
    // reports.
    shutdown();
    throw std::runtime_error("node peer " + script + " did not get ready");
  }
  ready_ = reports_.front();
  cursor_ = 1;
}

NodePeer::~NodePeer() { shutdown(); }

void NodePeer::shutdown() {
  // Closing the peer's input is its signal to finish; it gets up to 100 polls of 20 ms, about two
  // seconds, before SIGKILL.
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 100 && !exited; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
      } else {
        ::usleep(20'000);
      }
    }
    if (!exited) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // The reader is joined only after the child is gone, so its blocking read ends on end of file;
  // out_fd_ is closed after the join so the read never uses a closed descriptor.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

void NodePeer::read_loop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      {
        std::lock_guard lk(mu_);
        reports_.push_back(std::move(j));
      }
      cv_.notify_all();
    }
  }
  {
    std::lock_guard lk(mu_);
    eof_ = true;
  }
  cv_.notify_all();
}

void NodePeer::send(const Json& command) {
  std::string line = command.dump() + "\n";
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(in_fd_, line.data() + off, line.size() - off);
    // Loops because a pipe write may be partial; a zero or failed write throws.
    if (n <= 0) throw std::runtime_error("node peer stdin closed");
    off += static_cast<std::size_t>(n);
  }
}

bool NodePeer::command(const std::string& name, Json fields, std::chrono::milliseconds timeout) {
  fields["cmd"] = name;
  send(fields);
  // Its own cursor: the reports the command causes come before its "done" and stay for wait_for.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  for (;;) {
    for (; done_cursor_ < reports_.size(); ++done_cursor_) {
      const Json& r = reports_[done_cursor_];
      // After command("move"), the first report past done_cursor_ with ev done and cmd move ends
      // the wait, and the cursor moves past it, so a later command of the same name needs a fresh
      // done.
      if (r.value("ev", "") == "done" && r.value("cmd", "") == name) {
        ++done_cursor_;
        return true;
      }
    }
    if (eof_) return false;
    // A timeout with reports still unscanned loops once more, so reports that arrived at the
    // deadline are still checked.
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout &&
        done_cursor_ == reports_.size()) {
      return false;
    }
  }
}

std::optional<NodePeer::Json> NodePeer::wait_for(const Pred& pred,
                                                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  std::size_t scanned = cursor_;
  for (;;) {
    for (; scanned < reports_.size(); ++scanned) {
      if (pred(reports_[scanned])) {
        // Only a match advances cursor_; reports scanned without a match stay available to the
        // next wait_for.
        cursor_ = scanned + 1;
        return reports_[scanned];
      }
    }
    if (eof_) return std::nullopt;
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && scanned == reports_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<NodePeer::Json> NodePeer::wait_ev(std::string_view ev,
                                                std::chrono::milliseconds timeout) {
  return wait_for([&](const Json& r) { return r.value("ev", "") == ev; }, timeout);
}

std::vector<NodePeer::Json> NodePeer::reports() const {
  std::lock_guard lk(mu_);
  return reports_;
}

std::size_t NodePeer::count(const Pred& pred) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& r : reports_) n += pred(r) ? 1 : 0;
  return n;
}

std::size_t NodePeer::count_ev(std::string_view ev) const {
  return count([&](const Json& r) { return r.value("ev", "") == ev; });
}

}  // namespace sorvane::testing
