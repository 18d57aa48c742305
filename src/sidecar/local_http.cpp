/*
 * Makes one blocking HTTP/1.1 GET to a local server and polls its health route. http_get_local
 * resolves the host, then connects on a non-blocking socket bounded by kConnectLimit. It then
 * restores blocking mode with the caller's limit as the per-call send and receive time-out, writes
 * the request, reads until close, failure or the cap, and hands the text to parse_http_answer.
 * wait_healthy repeats that call, and no state is kept between calls.
 */
#include "sidecar/local_http.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/child_process.hpp"
#include "util/text.hpp"

namespace sorvane::sidecar {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Closes its descriptor on destruction. Copying is deleted so only one owner closes it, and a
// negative value is never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

util::Err<std::string> os_err(int e) { return util::Err(platform::os_error_text(e)); }

// Takes an optional "+" and then digits only, stopping once the value passes 65535 so long input
// cannot overflow: "+200" gives 200, while "65536" and "2x" give none.
std::optional<std::uint16_t> parse_u16_plus(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

timeval to_timeval(std::chrono::milliseconds d) {
  // A zero limit would mean "no limit" to the socket: keep it at least 1 ms.
  auto ms = std::max<long long>(d.count(), 1);
  // 1500 ms gives {1 s, 500000 us}; a zero limit gives {0, 1000}.
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

}  // namespace

// The status is the second whitespace-separated word of the first line: "HTTP/1.1 404 Not Found"
// gives 404, and an unreadable or missing word leaves 0.
LocalHttpReply parse_http_answer(std::string_view answer) {
  LocalHttpReply reply;
  std::string_view first = answer.substr(0, answer.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < first.size() && words.size() < 2) {
    while (i < first.size() && (first[i] == ' ' || first[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < first.size() && first[i] != ' ' && first[i] != '\t') ++i;
    if (i > start) words.push_back(first.substr(start, i - start));
  }
  if (words.size() >= 2) reply.status = parse_u16_plus(words[1]).value_or(0);
  // The body runs from the first blank line to the next "\r\n\r\n", so a body holding an empty
  // CRLF line is cut there. With no blank line the body stays empty.
  auto head_end = answer.find("\r\n\r\n");
  if (head_end != std::string_view::npos) {
    std::string_view rest = answer.substr(head_end + 4);
    reply.body = std::string(rest.substr(0, rest.find("\r\n\r\n")));
  }
  return reply;
}

util::Result<LocalHttpReply, std::string> http_get_local(std::string_view host, std::uint16_t port,
                                                         std::string_view path,
                                                         std::chrono::milliseconds limit) {
  // 1. The first address.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The family is left open, so an IPv4 or IPv6 address may come first; only the first result is
  // used.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string host_text(host);
  std::string port_text = std::to_string(port);
  int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) {
    return util::Err(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
  }
  if (found == nullptr) return util::Err(std::string("no addr"));
  sockaddr_storage addr{};
  socklen_t addr_len = found->ai_addrlen;
  std::memcpy(&addr, found->ai_addr, std::min<std::size_t>(addr_len, sizeof addr));
  int family = found->ai_family;
  ::freeaddrinfo(found);

  // 2. Connect within the fixed limit, then the caller's limit per read and write.
  Fd sock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return os_err(errno);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    if (errno != EINPROGRESS) return os_err(errno);
    pollfd p{sock.get(), POLLOUT, 0};
    auto deadline = SteadyClock::now() + kConnectLimit;
    for (;;) {
      // The remainder is recomputed on each pass, so a poll interrupted by a signal resumes with
      // what is left. Rounding up turns a 0.4 ms remainder into a 1 ms wait rather than zero.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_err(errno);
      if (n == 0) return os_err(ETIMEDOUT);
      break;
    }
    // Writability alone is not success: the connect's own result, such as a refusal, is read from
    // SO_ERROR.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return os_err(errno);
    if (so_error != 0) return os_err(so_error);
  }
  // Blocking mode is restored so the receive and send time-outs below govern each call. The limit
  // applies per call, not to the whole exchange.
  int flags = ::fcntl(sock.get(), F_GETFL);
  ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK);
  timeval tv = to_timeval(limit);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  // 3. The request.
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}:{}\r\nAccept: */*\r\nConnection: close\r\n\r\n", path, host, port);
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_err(errno);
    sent += static_cast<std::size_t>(n);
  }

  // 4. The answer, until the peer closes, a read fails or the cap is passed.
  std::string answer;
  char buf[4096];
  // The cap is checked before each read, so the answer can end up to 4096 bytes past it.
  while (answer.size() <= kAnswerCap) {
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A close, a failure or a receive time-out all end the read, and what was read so far is still
    // parsed.
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }

  // 5-7.
  return util::Ok(parse_http_answer(util::utf8_lossy(answer)));
}

// The deadline is checked before each try, so a zero limit answers false at once. One try can take
// the connect limit plus a second per call, so the total can overrun the limit.
bool wait_healthy(std::string_view host, std::uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = SteadyClock::now() + limit;
  for (;;) {
    if (SteadyClock::now() >= deadline) return false;
    auto reply = http_get_local(host, port, "/api/health", std::chrono::seconds(1));
    // This is a plain substring test, so "ok": true written with a space does not match.
    if (reply.is_ok() && reply.value().status == 200 &&
        reply.value().body.find("\"ok\":true") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace sorvane::sidecar
