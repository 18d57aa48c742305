// What the system says about other processes and the TCP ports they listen on (the kernel's
// process and socket tables), and ending a process by its id. Answers reflect one moment: a
// process or socket may vanish between two calls, which every caller treats as "not found";
// a process to be signalled is pinned first.
// Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace sorvane::platform {

// One listening TCP socket.
struct TcpListener {
  std::string local_address;  // "127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1", …
  std::uint16_t port = 0;
  std::uint32_t uid = 0;      // the user that owns the socket
  std::uint64_t inode = 0;    // the socket's identity, to find the process that holds it
  bool ipv6 = false;
  // An IPv6 wildcard that takes IPv6 connections only (IPV6_V6ONLY); none when not known or not
  // asked (any other address).
  std::optional<bool> v6only;
  friend bool operator==(const TcpListener&, const TcpListener&) = default;
};

// Every IPv4 and IPv6 socket listening on `port` (any local address), IPv4 first; an IPv6 wildcard
// ("::") with `v6only` when the kernel's socket diagnostics tell it.
std::vector<TcpListener> tcp_listeners(std::uint16_t port);
// The listeners of one socket table's text (the format of the kernel's tcp/tcp6 tables) on
// `port`; rows that do not parse are skipped.
std::vector<TcpListener> parse_tcp_table(std::string_view text, bool ipv6, std::uint16_t port);

// The id of a process of this user that holds the socket, or none (another user's processes
// cannot be looked into).
std::optional<std::uint32_t> socket_holder_pid(std::uint64_t inode);

// The file name of the process's executable ("node"), or, when that cannot be read, the name the
// process gives itself; none when the process is gone or not readable.
std::optional<std::string> process_exe_name(std::uint32_t pid);
// The real user id of the process; none when it is gone.
std::optional<std::uint32_t> process_uid(std::uint32_t pid);
std::uint32_t current_uid();

// Whether one of the process's descriptors is the socket; false when the process is gone or
// cannot be looked into.
bool process_holds_socket(std::uint32_t pid, std::uint64_t inode);

// A process held by a handle (a pidfd) rather than by its id: a signal sent through it reaches
// that process or nobody, never one that was given the same id after it ended.
class PinnedProcess {
 public:
  // Pins the process that has this id now; the error is the system's text (no such process, or
  // a kernel without pidfds: then nothing is ever signalled).
  static util::Result<PinnedProcess, std::string> pin(std::uint32_t pid);
  PinnedProcess(PinnedProcess&& other) noexcept;
  PinnedProcess& operator=(PinnedProcess&& other) noexcept;
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;
  ~PinnedProcess();

  std::uint32_t pid() const { return pid_; }
  // Whether the pinned process has not ended. While it runs, its id names it alone: what was read
  // under /proc/<pid> before a true answer was read of this very process.
  bool running() const;
  // SIGKILL through the handle; the error is the system's text.
  util::Status<std::string> kill() const;

 private:
  PinnedProcess(int fd, std::uint32_t pid) : fd_(fd), pid_(pid) {}
  int fd_ = -1;
  std::uint32_t pid_ = 0;
};

}  // namespace sorvane::platform
