// Shared pieces of the supervision's peer tests: the speech server fixture, fake Node runtimes
// (small shell scripts), free ports, waiting for a process to be gone, and a raw TCP server of
// the test process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string_view>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"
#include "sidecar/local_http.hpp"
#include "support/test_env.hpp"

namespace sorvane::sidecar::peers {

inline std::filesystem::path fixture_script() {
  return testing::source_dir() / "tests" / "fixtures" / "speech-server.js";
}

// A runtime that answers the version query with `version` and runs everything else on the
// installed Node (the machine's Node may be older than the server's minimum).
inline std::filesystem::path fake_runtime(const std::filesystem::path& dir, const std::string& name,
                                          const std::string& version) {
  std::filesystem::create_directories(dir);
  std::filesystem::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n"
                      "if [ \"$1\" = \"-p\" ]; then echo '" << version << "'; exit 0; fi\n"
                      "exec node \"$@\"\n";
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p;
}

// A port that was free a moment ago (the kernel's choice for a bound-then-closed socket).
inline std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Gone: no such process, or only a zombie left for whoever adopted it.
inline bool process_gone(std::uint32_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close_paren = line.rfind(')');
  return close_paren == std::string::npos || line.size() < close_paren + 3 ||
         line[close_paren + 2] == 'Z' || line[close_paren + 2] == 'X';
}

inline bool wait_gone(std::uint32_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A listening socket of this test process, on the loopback (or the IPv6 wildcard), that answers
// each connection with `serve` on a thread of its own.
class RawServer {
 public:
  // `port` 0: the kernel's choice.
  explicit RawServer(std::function<void(int)> serve, bool ipv6_wildcard = false, std::uint16_t port = 0)
      : serve_(std::move(serve)) {
    if (ipv6_wildcard) {
      fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int off = 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(port);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (stop_) {
          ::close(c);
          return;
        }
        serve_(c);
        ::close(c);
      }
    });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline std::string read_request(int fd) {
  std::string req;
  char buf[1024];
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
  }
  return req;
}


// A POST to the loopback, for the fixture's own control paths; the answer's text, or empty.
inline std::string post_local(std::uint16_t port, const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    send_all(fd, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                     "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// The speech server fixture started by the test itself (not bound to the bring-up's backstop),
// with its own environment on top of the test's; killed at destruction.
class FixtureProcess {
 public:
  FixtureProcess(std::uint16_t port, std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::ChildSpec spec;
    spec.program = "node";
    spec.args = {fixture_script().string(), "--port", std::to_string(port)};
    spec.env = std::move(env);
    spec.stdout_to = platform::ChildOutput::Null;
    spec.stderr_to = platform::ChildOutput::Null;
    auto started = platform::start_child(spec);
    if (started.is_ok()) child_ = std::move(started).value();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (child_ && std::chrono::steady_clock::now() < deadline) {
      if (sidecar::http_get_local("127.0.0.1", port, "/api/health", std::chrono::seconds(2)).is_ok()) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~FixtureProcess() {
    if (child_) {
      (void)child_->kill();
      (void)child_->wait_for(std::chrono::seconds(2));
    }
  }
  bool ready() const { return ready_; }
  platform::ChildProcess& child() { return *child_; }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  bool ready_ = false;
};

// Whether the test can stand in for another local user (it runs as root).
inline bool can_act_as_another_user() { return ::geteuid() == 0; }

// A listener of another local user (uid 65534, "nobody"): a child of the test that drops to that
// user before it binds `address`:`port`. It answers every connection with a 404 and reports the
// first line of each request to the test (`requests`). Killed at destruction.
class ForeignListener {
 public:
  static constexpr std::uint32_t kUid = 65534;

  ForeignListener(const std::string& address, std::uint16_t port, bool v6only = false) {
    sockaddr_storage where{};
    socklen_t where_len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      where_len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      where_len = sizeof *v6;
    } else {
      return;
    }
    int ready[2];
    int seen[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(seen, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // System calls only from here on: the test process has threads.
      ::close(ready[0]);
      ::close(seen[0]);
      // Nothing of the test's own (its listening sockets above all) may be held by the other user.
      unsigned lo = static_cast<unsigned>(std::min(ready[1], seen[1]));
      unsigned hi = static_cast<unsigned>(std::max(ready[1], seen[1]));
      ::close_range(3, lo - 1, 0);
      ::close_range(lo + 1, hi - 1, 0);
      ::close_range(hi + 1, ~0U, 0);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kUid) != 0 || ::setuid(kUid) != 0) ::_exit(2);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = ::socket(where.ss_family, SOCK_STREAM, 0);
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (where.ss_family == AF_INET6) {
        int only = v6only ? 1 : 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      }
      char verdict = 'L';
      if (::bind(fd, reinterpret_cast<sockaddr*>(&where), where_len) != 0 || ::listen(fd, 16) != 0) verdict = 'E';
      (void)!::write(ready[1], &verdict, 1);
      if (verdict != 'L') ::_exit(3);
      static const char kAnswer[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        char buf[1024];
        ssize_t n = ::read(c, buf, sizeof buf - 1);
        if (n > 0) {
          ssize_t end = 0;
          while (end < n && buf[end] != '\r' && buf[end] != '\n') ++end;
          buf[end] = '\n';
          (void)!::write(seen[1], buf, static_cast<std::size_t>(end) + 1);
          (void)!::write(c, kAnswer, sizeof kAnswer - 1);
        }
        ::close(c);
      }
    }
    ::close(ready[1]);
    ::close(seen[1]);
    char verdict = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &verdict, 1) == 1 && verdict == 'L';
    ::close(ready[0]);
    seen_fd_ = seen[0];
    reader_ = std::thread([this] {
      char buf[1024];
      std::string pending;
      for (;;) {
        ssize_t n = ::read(seen_fd_, buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t at;
        while ((at = pending.find('\n')) != std::string::npos) {
          std::lock_guard lock(mu_);
          requests_.push_back(pending.substr(0, at));
          pending.erase(0, at + 1);
        }
      }
    });
  }
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (seen_fd_ >= 0) ::close(seen_fd_);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // Listening, as the other user.
  bool ready() const { return ready_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  int seen_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace sorvane::sidecar::peers
