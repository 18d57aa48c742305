// The kernel's process and socket tables under /proc: listening TCP sockets with their owner,
// the process that holds a socket, a process's executable name and user, and a kill by pidfd.
// Entries vanish while they are read; each such miss reads as "not found".
#include "platform/processes.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/child_process.hpp"

namespace sorvane::platform {
namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class T>
std::optional<T> parse_number(std::string_view s, int base) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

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
  if (hex.size() != words_n * 8) return std::nullopt;
  unsigned char bytes[16] = {};
  for (std::size_t w = 0; w < words_n; ++w) {
    auto v = parse_number<std::uint32_t>(hex.substr(w * 8, 8), 16);
    if (!v) return std::nullopt;
    std::memcpy(bytes + w * 4, &*v, 4);
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace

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
  for (bool ipv6 : {false, true}) {
    auto text = read_small_file(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!text) continue;
    auto part = parse_tcp_table(*text, ipv6, port);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::optional<std::uint32_t> socket_holder_pid(std::uint64_t inode) {
  const std::string needle = fmt::format("socket:[{}]", inode);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<std::uint32_t> found;
  while (!found) {
    dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    auto pid = parse_number<std::uint32_t>(entry->d_name, 10);
    if (!pid) continue;
    std::string fd_dir = fmt::format("/proc/{}/fd", *pid);
    DIR* fds = ::opendir(fd_dir.c_str());  // refused for other users' processes
    if (fds == nullptr) continue;
    char target[64];
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      std::string link = fd_dir + "/" + fd->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == needle) {
        found = *pid;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

std::optional<std::string> process_exe_name(std::uint32_t pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (!ec && !exe.empty()) {
    std::string name = exe.filename().string();
    // An executable replaced while it runs is shown with this mark.
    constexpr std::string_view kDeleted = " (deleted)";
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

util::Status<std::string> kill_process(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return util::Err(os_error_text(ESRCH));
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) {
    if (errno != ENOSYS) return util::Err(os_error_text(errno));
    if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) return util::ok();
    return util::Err(os_error_text(errno));
  }
  int rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
  int err = errno;
  ::close(pidfd);
  if (rc == 0) return util::ok();
  return util::Err(os_error_text(err));
}

}  // namespace sorvane::platform
