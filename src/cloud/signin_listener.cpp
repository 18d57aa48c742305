#include "cloud/signin_listener.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "util/text.hpp"

namespace sorvane::cloud {
namespace {

void log_cloud(std::string_view message) { forensic::forensic_tagged("cloud", message); }

std::string errno_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      int hi = hex_value(v[i + 1]), lo = hex_value(v[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(v[i]);
  }
  return out;
}

// Same length and the same bytes; the time taken does not depend on where they first differ.
bool same_state(std::string_view got, std::string_view expected) {
  if (got.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    diff |= static_cast<unsigned char>(got[i]) ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

bool loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

// Errors Linux's accept passes on from a connection that already failed: retried like the
// absence of a pending connection.
bool transient_accept_error(int e) {
  switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
  }
}

// Reads until the first line feed, the limit, the end of the stream or the deadline. None when
// the read failed, timed out before a whole line, or delivered nothing.
std::optional<std::string> read_request_head(int fd, std::chrono::milliseconds timeout) {
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[kCallbackRequestLimit];
  while (buf.size() < kCallbackRequestLimit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, kCallbackRequestLimit - buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (buf.find('\n') != std::string::npos) break;
  }
  if (buf.empty()) return std::nullopt;
  return buf;
}

// The whole answer in one piece (interrupted writes retried, failures ignored), then the
// connection closed at once: nothing more of the request is read.
void answer_and_close(int fd, std::string_view status, const std::string& page) {
  std::string bytes = write_http_response(status, page);
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::string_view sign_in_error_text(SignInError e) {
  switch (e) {
    case SignInError::TIMEOUT: return "TIMEOUT";
    case SignInError::STATE_MISMATCH: return "STATE_MISMATCH";
    case SignInError::REFUSED: return "REFUSED";
    case SignInError::UNREACHABLE: return "UNREACHABLE";
    case SignInError::LISTEN: return "LISTEN";
    case SignInError::BAD_ENDPOINT: return "BAD_ENDPOINT";
  }
  return "LISTEN";
}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.release();
  }
  return *this;
}

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::uint64_t wall_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::variant<OpenedListener, ListenerOpenError> open_loopback_listener() {
  LoopbackListener l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (l.fd() < 0) return ListenerOpenError{errno_text(errno)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(l.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.fd(), 16) != 0) {
    return ListenerOpenError{errno_text(errno)};
  }
  int flags = ::fcntl(l.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(l.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return ListenerOpenError{};
  socklen_t len = sizeof addr;
  if (::getsockname(l.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return ListenerOpenError{};
  std::uint16_t port = ntohs(addr.sin_port);
  return OpenedListener{std::move(l), port};
}

std::optional<RequestTarget> split_request_target(std::string_view line) {
  if (line.size() > kCallbackRequestLimit) return std::nullopt;
  auto first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  if (method.empty() || target.empty()) return std::nullopt;
  return RequestTarget{std::string(method), std::string(target)};
}

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    if (key == name) {
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      return util::utf8_lossy(percent_decode(value));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

CallbackVerdict check_signin_callback(SignInExpectation& e, std::string_view method, std::string_view target,
                                      std::uint64_t now_ms) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/cb" || !util::iequals_ascii(method, "GET")) return NoCallback{};
  std::uint64_t elapsed = now_ms > e.started_ms ? now_ms - e.started_ms : 0;
  if (elapsed >= e.window_ms) return SignInError::TIMEOUT;
  if (e.used) return SignInError::STATE_MISMATCH;
  auto state = query_param(target, "state");
  e.used = true;
  if (!state || !same_state(*state, e.state)) return SignInError::STATE_MISMATCH;
  auto t = query_param(target, "t");
  if (!t || t->empty()) return SignInError::STATE_MISMATCH;
  return std::move(*t);
}

ServeOutcome serve_signin_callback(LoopbackListener listener, SignInExpectation& expectation,
                                   const std::atomic<bool>& cancel, const SignInPages& pages,
                                   std::chrono::milliseconds poll_period,
                                   std::chrono::milliseconds read_timeout) {
  while (true) {
    if (cancel.load()) return Cancelled{};
    std::uint64_t now = wall_millis();
    if ((now > expectation.started_ms ? now - expectation.started_ms : 0) >= expectation.window_ms) {
      log_cloud("browser sign-in: window closed with no callback");
      return SignInError::TIMEOUT;
    }
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (transient_accept_error(e)) {
        std::this_thread::sleep_for(poll_period);
        continue;
      }
      log_cloud(fmt::format("browser sign-in: accept failed ({})", errno_text(e)));
      return SignInError::LISTEN;
    }
    if (!loopback_peer(peer)) {
      log_cloud("browser sign-in: dropped a non-loopback peer");
      ::close(fd);
      continue;
    }
    auto head = read_request_head(fd, read_timeout);
    if (!head) {
      ::close(fd);
      continue;
    }
    if (cancel.load()) {
      log_cloud("browser sign-in: callback arrived after cancel, refused");
      answer_and_close(fd, "400 Bad Request", pages.fail_page);
      return Cancelled{};
    }
    std::string text = util::utf8_lossy(*head);
    std::string_view line = text;
    if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto request = split_request_target(line);
    if (!request) {
      answer_and_close(fd, "404 Not Found", pages.fail_page);
      continue;
    }
    CallbackVerdict verdict = check_signin_callback(expectation, request->method, request->target, wall_millis());
    if (std::holds_alternative<NoCallback>(verdict)) {
      answer_and_close(fd, "404 Not Found", pages.fail_page);
      continue;
    }
    if (auto* error = std::get_if<SignInError>(&verdict)) {
      log_cloud(fmt::format("browser sign-in: callback refused ({})", sign_in_error_text(*error)));
      answer_and_close(fd, "400 Bad Request", pages.fail_page);
      return *error;
    }
    answer_and_close(fd, "200 OK", pages.ok_page);
    return std::move(std::get<std::string>(verdict));
  }
}

}  // namespace sorvane::cloud
