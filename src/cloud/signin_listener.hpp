// The browser sign-in's one-shot loopback listener: it waits, polling a non-blocking listening
// socket on 127.0.0.1, for the one callback "GET /cb?state=…&t=…" an attempt allows, judges it
// against the expected state (compared in constant time over its whole length), answers the
// browser with the success page (200) or the failure page (400, 404), and hands the one-time
// value, a failure code or "cancelled" back to the sign-in worker. Every way out closes the
// listener. One connection at a time, one request per connection.
//
// Threads: `serve_signin_callback` runs on the sign-in worker's thread and blocks (60 ms polls,
// up to the read timeout per connection); it shares only the cancel flag, which it reads. The
// other functions are pure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/signin_page.hpp"

namespace sorvane::cloud {

enum class SignInError { TIMEOUT, STATE_MISMATCH, REFUSED, UNREACHABLE, LISTEN, BAD_ENDPOINT };
std::string_view sign_in_error_text(SignInError e);

struct SignInExpectation {
  std::string state;  // 32 lowercase hexadecimal digits
  std::uint64_t started_ms = 0;
  std::uint64_t window_ms = 900000;
  bool used = false;  // a callback was judged inside the window
};

// At most this many bytes of a request are looked at.
inline constexpr std::size_t kCallbackRequestLimit = 2048;

// A loopback listening socket owned by one attempt; closed when dropped.
class LoopbackListener {
 public:
  LoopbackListener() = default;
  explicit LoopbackListener(int fd) : fd_(fd) {}
  LoopbackListener(LoopbackListener&& o) noexcept : fd_(o.release()) {}
  LoopbackListener& operator=(LoopbackListener&& o) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  ~LoopbackListener() { close(); }
  int fd() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void close();

 private:
  int fd_ = -1;
};

// Binds 127.0.0.1 port 0, listens, switches to non-blocking and reads the port. The error is
// the system's text of a refused bind (logged by the caller), or none when only the later steps
// failed.
struct ListenerOpenError {
  std::optional<std::string> bind_error;
};
struct OpenedListener {
  LoopbackListener listener;
  std::uint16_t port = 0;
};
std::variant<OpenedListener, ListenerOpenError> open_loopback_listener();

struct RequestTarget {
  std::string method, target;
  friend bool operator==(const RequestTarget&, const RequestTarget&) = default;
};
// Method and target of a request line with at least two single spaces; none for a line over
// 2048 bytes or an empty method or target.
std::optional<RequestTarget> split_request_target(std::string_view line);
// The first parameter named exactly `name`, "%XX" decoded (nothing else), as lossy UTF-8.
std::optional<std::string> query_param(std::string_view target, std::string_view name);

struct NoCallback {};
using CallbackVerdict = std::variant<NoCallback, SignInError, std::string>;
// Judges a request against the expectation at `now_ms`; sets `used` once the callback with the
// right method and path has been judged inside the window.
CallbackVerdict check_signin_callback(SignInExpectation& expectation, std::string_view method,
                                      std::string_view target, std::uint64_t now_ms);

struct Cancelled {};
using ServeOutcome = std::variant<Cancelled, SignInError, std::string>;
ServeOutcome serve_signin_callback(LoopbackListener listener, SignInExpectation& expectation,
                                   const std::atomic<bool>& cancel, const SignInPages& pages,
                                   std::chrono::milliseconds poll_period,
                                   std::chrono::milliseconds read_timeout);

// Wall-clock milliseconds since 1970 (0 before).
std::uint64_t wall_millis();

}  // namespace sorvane::cloud
