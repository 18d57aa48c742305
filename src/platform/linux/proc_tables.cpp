// The kernel's process and socket tables under /proc: listening TCP sockets with their owner,
// the process that holds a socket, a process's executable name and user, and a process pinned by
// a pidfd.
// Entries vanish while they are read; each such miss reads as "not found".
#include "platform/processes.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "platform/child_process.hpp"

namespace sorvane::platform {
namespace {

// Reads through the stream buffer to the end, so a file whose length is not known beforehand is
// read whole; nullopt only when it cannot be opened.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Succeeds only when the whole view is one number in `base`: "1f" in base 16 gives 31, while "1f
// ", an empty view or a value too big for T give nullopt.
template <class T>
std::optional<T> parse_number(std::string_view s, int base) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Splits on runs of spaces and tabs and drops empty pieces: "  a\tb  " gives {"a", "b"}. The views
// point into `line`, which must outlive them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The table prints each 32-bit word of the address as the hexadecimal of its in-memory value.
std::optional<std::string> decode_address(std::string_view hex, bool ipv6) {
  std::size_t words_n = ipv6 ? 4 : 1;
  // An IPv4 address is exactly 8 hex digits and an IPv6 one 32; any other length is rejected.
  if (hex.size() != words_n * 8) return std::nullopt;
  unsigned char bytes[16] = {};
  for (std::size_t w = 0; w < words_n; ++w) {
    auto v = parse_number<std::uint32_t>(hex.substr(w * 8, 8), 16);
    if (!v) return std::nullopt;
    // Copying the parsed value's in-memory bytes undoes the table's printing: on a little-endian
    // host "0100007F" parses to 0x0100007F, stored as 7F 00 00 01, which inet_ntop prints as
    // 127.0.0.1.
    std::memcpy(bytes + w * 4, &*v, 4);
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

// The IPV6_V6ONLY setting of the IPv6 sockets listening on `port`, by inode, as the kernel's
// socket diagnostics report it (the socket tables under /proc do not show it). Empty when they
// cannot be asked.
std::map<std::uint64_t, bool> ipv6_only_listeners(std::uint16_t port) {
  std::map<std::uint64_t, bool> out;
  // A netlink socket speaking the kernel's sock_diag protocol; failing to open it just leaves the
  // map empty.
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return out;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // NLM_F_DUMP asks for every matching socket; the answer may span several recv calls and ends
  // with NLMSG_DONE. The request does not filter by port, so that is done per message below.
  ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.req.sdiag_family = AF_INET6;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = 1u << TCP_LISTEN;
  // Every IPv6 socket's answer carries its INET_DIAG_SKV6ONLY attribute unasked.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(fd);
    return out;
  }
  // Aligned for nlmsghdr so the casts of the messages and attributes inside land on aligned
  // addresses.
  alignas(nlmsghdr) char buf[16384];
  for (bool done = false; !done;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // EINTR is retried; any other error or an empty read ends the dump with what was gathered.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t left = static_cast<std::size_t>(n);
    for (char* at = buf; left >= sizeof(nlmsghdr);) {
      const auto* head = reinterpret_cast<const nlmsghdr*>(at);
      // A length shorter than a header or longer than the bytes received means the rest cannot be
      // walked, so the whole dump stops here.
      if (head->nlmsg_len < sizeof(nlmsghdr) || head->nlmsg_len > left) {
        done = true;
        break;
      }
      // An error message also ends the dump, keeping whatever entries came before it.
      if (head->nlmsg_type == NLMSG_DONE || head->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      // The attributes start after the header and the fixed inet_diag_msg; a message shorter than
      // that is skipped.
      const std::size_t body = NLMSG_LENGTH(sizeof(inet_diag_msg));
      if (head->nlmsg_type == SOCK_DIAG_BY_FAMILY && head->nlmsg_len >= body) {
        const auto* msg = reinterpret_cast<const inet_diag_msg*>(at + NLMSG_HDRLEN);
        // The source port arrives in network byte order.
        if (ntohs(msg->id.idiag_sport) == port) {
          std::size_t attrs = head->nlmsg_len - body;
          for (const char* a = at + body; attrs >= sizeof(rtattr);) {
            const auto* attr = reinterpret_cast<const rtattr*>(a);
            if (attr->rta_len < sizeof(rtattr) || attr->rta_len > attrs) break;
            // RTA_LENGTH(1) guarantees one payload byte; that byte, read right after the attribute
            // header, is nonzero when the socket is IPv6-only.
            if (attr->rta_type == INET_DIAG_SKV6ONLY && attr->rta_len >= RTA_LENGTH(1)) {
              out[msg->idiag_inode] = *(a + RTA_LENGTH(0)) != 0;
            }
            // Steps by the padded length but never past what is left, so a last unpadded item
            // cannot make the counter wrap.
            std::size_t step = std::min<std::size_t>(RTA_ALIGN(attr->rta_len), attrs);
            a += step;
            attrs -= step;
          }
        }
      }
      // Same clamp for messages: a final message without padding still brings `left` to exactly
      // zero.
      std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(head->nlmsg_len), left);
      at += step;
      left -= step;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// The first line holds column titles; a last line without a newline still runs to the text's end.
// Rows with fewer than 10 words, a state other than 0A (listening), another port or an unparseable
// field are skipped one by one, not failing the table. Example: local "0100007F:1F90" splits at
// its last colon into port 0x1F90 = 8080 and address 127.0.0.1.
std::vector<TcpListener> parse_tcp_table(std::string_view text, bool ipv6, std::uint16_t port) {
  std::vector<TcpListener> out;
  std::size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (header) {  // the column titles
      header = false;
      continue;
    }
    auto w = words(line);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode …
    if (w.size() < 10 || w[3] != "0A") continue;
    std::string_view local = w[1];
    auto colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    auto p = parse_number<std::uint16_t>(local.substr(colon + 1), 16);
    if (!p || *p != port) continue;
    auto address = decode_address(local.substr(0, colon), ipv6);
    auto uid = parse_number<std::uint32_t>(w[7], 10);
    auto inode = parse_number<std::uint64_t>(w[9], 10);
    if (!address || !uid || !inode) continue;
    out.push_back(TcpListener{*address, *p, *uid, *inode, ipv6});
  }
  return out;
}

std::vector<TcpListener> tcp_listeners(std::uint16_t port) {
  std::vector<TcpListener> out;
  // IPv4 rows come first, then IPv6; a table that cannot be read adds nothing.
  for (bool ipv6 : {false, true}) {
    auto text = read_small_file(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!text) continue;
    auto part = parse_tcp_table(*text, ipv6, port);
    // Only the IPv6 wildcard's setting decides anything (whether it takes IPv4 connections too),
    // so the kernel is asked only when one listens.
    if (ipv6 && std::any_of(part.begin(), part.end(), [](const TcpListener& l) { return l.local_address == "::"; })) {
      auto only = ipv6_only_listeners(port);
      for (auto& l : part) {
        // A listener missing from the diagnostics answer, or all of them when it came back empty,
        // keeps the v6only value it was built with.
        if (auto it = only.find(l.inode); it != only.end()) l.v6only = it->second;
      }
    }
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Names that are not numbers (such as "self") fail to parse and are skipped. The walk stops at the
// first holder, so for a socket held by several processes the result is whichever readdir lists
// first.
std::optional<std::uint32_t> socket_holder_pid(std::uint64_t inode) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<std::uint32_t> found;
  while (!found) {
    dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    auto pid = parse_number<std::uint32_t>(entry->d_name, 10);
    // Other users' descriptors cannot be looked into: they read as not holding it.
    if (pid && process_holds_socket(*pid, inode)) found = *pid;
  }
  ::closedir(proc);
  return found;
}

// The executable link comes first; when it cannot be read or names nothing, the process's comm
// name is used instead.
std::optional<std::string> process_exe_name(std::uint32_t pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (!ec && !exe.empty()) {
    std::string name = exe.filename().string();
    // An executable replaced while it runs is shown with this mark.
    constexpr std::string_view kDeleted = " (deleted)";
    // The size check keeps a name that is only the mark itself: "/usr/bin/foo (deleted)" becomes
    // "foo".
    if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) {
      name.resize(name.size() - kDeleted.size());
    }
    if (!name.empty()) return name;
  }
  auto comm = read_small_file(fmt::format("/proc/{}/comm", pid));
  if (!comm) return std::nullopt;
  while (!comm->empty() && (comm->back() == '\n' || comm->back() == '\r')) comm->pop_back();
  if (comm->empty()) return std::nullopt;
  return comm;
}

// The "Uid:" line lists the real, effective, saved and filesystem ids; the first, the real uid, is
// returned.
std::optional<std::uint32_t> process_uid(std::uint32_t pid) {
  auto status = read_small_file(fmt::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  std::istringstream in(*status);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    auto w = words(std::string_view(line).substr(4));
    if (w.empty()) return std::nullopt;
    return parse_number<std::uint32_t>(w[0], 10);
  }
  return std::nullopt;
}

std::uint32_t current_uid() { return static_cast<std::uint32_t>(::getuid()); }

bool process_holds_socket(std::uint32_t pid, std::uint64_t inode) {
  // A descriptor's link reads "socket:[N]" for a socket with inode N.
  const std::string needle = fmt::format("socket:[{}]", inode);
  std::string fd_dir = fmt::format("/proc/{}/fd", pid);
  DIR* fds = ::opendir(fd_dir.c_str());
  if (fds == nullptr) return false;
  bool held = false;
  // readlink adds no terminator, so only `n` bytes are compared; the needle is at most 29
  // characters, so a target cut off at 64 bytes cannot match it.
  char target[64];
  while (!held) {
    dirent* fd = ::readdir(fds);
    if (fd == nullptr) break;
    // Skips the "." and ".." entries.
    if (fd->d_name[0] == '.') continue;
    std::string link = fd_dir + "/" + fd->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    held = n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == needle;
  }
  ::closedir(fds);
  return held;
}

util::Result<PinnedProcess, std::string> PinnedProcess::pin(std::uint32_t pid) {
  // Zero and values above INT32_MAX cannot be a pid_t, so they fail as "no such process" without
  // asking the kernel.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return util::Err(os_error_text(ESRCH));
  // A pidfd keeps naming this very process, so a later kill cannot reach another process that
  // reused the number.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return util::Err(os_error_text(errno));
  return util::Ok(PinnedProcess(fd, pid));
}

// The moved-from object is left holding -1, so its destructor closes nothing.
PinnedProcess::PinnedProcess(PinnedProcess&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pid_(other.pid_) {}

PinnedProcess& PinnedProcess::operator=(PinnedProcess&& other) noexcept {
  // The self-move check keeps the object from closing the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pid_ = other.pid_;
  }
  return *this;
}

PinnedProcess::~PinnedProcess() {
  if (fd_ >= 0) ::close(fd_);
}

bool PinnedProcess::running() const {
  if (fd_ < 0) return false;
  // A pidfd becomes readable once its process has ended.
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    // A zero timeout makes this a check that never blocks: 0 means not readable, so still running;
    // a poll error reads as not running.
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

util::Status<std::string> PinnedProcess::kill() const {
  if (fd_ < 0) return util::Err(os_error_text(EBADF));
  // The signal goes through the pidfd, so it reaches only the pinned process.
  if (::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0) return util::ok();
  return util::Err(os_error_text(errno));
}

}  // namespace sorvane::platform
