// Shared pieces of the supervision's peer tests: the speech server fixture, fake Node runtimes
// (small shell scripts), free ports, and waiting for a process to be gone.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

}  // namespace sorvane::sidecar::peers
