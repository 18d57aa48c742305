// A blocking HTTP(S) client over libcurl for the cloud service and self-update: one GET or POST
// at a time per calling thread, each with a total time limit, the body read to the end within a
// size cap and timed, and failures sorted into a few classes. TLS is always verified (chain and
// host name) against the system's certificate authorities, or against one CA file given from
// code (tests). libcurl honours the proxy variables of the environment (http_proxy, https_proxy,
// all_proxy, no_proxy), except for a request that carries an Authorization header over plain
// http: that one always goes direct, so no proxy reads the credentials. Redirects are followed
// only when asked.
//
// Threads: a client may be shared by any number of threads. libcurl's easy handles are not
// thread-safe, so every request borrows a handle that no other thread is using (made when none is
// free, returned afterwards, so a later request of the same client can reuse its connections).
// `http_global_init` runs libcurl's global set-up; call it once before the program starts its
// threads (creating a client calls it too, for tests).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace sorvane::net {

void http_global_init();

struct HttpClientOptions {
  // Limit of one whole request: connecting, TLS, sending, and reading the body to its end.
  std::chrono::milliseconds total_timeout{30000};
  // Off: every request opens a connection of its own and closes it afterwards.
  bool reuse_connections = true;
  // With reuse on: at most this many idle connections are kept per borrowed handle.
  long max_idle_connections = 4;
  // A body larger than this fails the request (class Decode).
  std::size_t max_body_bytes = std::size_t{4} << 20;
  bool follow_redirects = false;
  // Replaces the system's certificate authorities (tests with a certificate of their own).
  std::optional<std::filesystem::path> ca_file;
};

enum class HttpErrorKind {
  Timeout,     // the total time limit passed
  Connect,     // no connection: name not resolved, refused, unreachable
  Decode,      // the answer could not be read: over the cap, bad encoding
  Transport,   // anything else on the wire, TLS verification failures included
  RefusedUrl,  // not an http or https address, malformed, or with user information
  Redirect,    // a redirect that is not followed: to a refused scheme (https to http), or too many
};
std::string_view http_error_kind_text(HttpErrorKind kind);

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string message;
  // A TCP connection to the server was made at some point of the request.
  bool connected = false;
  // The final answer's status and headers had arrived: the failure struck while reading the body
  // (streamed requests only).
  bool in_body = false;
  // The peer closed the connection before the body it announced was complete.
  bool ended_early = false;
  // The status of the last answer received, 0 when none came (a refused redirect's own status).
  long status = 0;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // From just before the request until the body had been read.
  std::chrono::nanoseconds elapsed{0};
  // Connections opened by this request (0 when an idle one was reused).
  long new_connections = 0;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A body handed over piece by piece as it arrives, never held whole. `on_status` runs once, when
// the final answer's status is known (after redirects that are followed), before any piece;
// `on_data` runs per piece, in order. Either answers false to end the transfer at once: the
// request then answers the status with `stopped` set, not a failure. Both run on the caller's
// thread, inside the request.
struct HttpStreamHandlers {
  std::function<bool(long status)> on_status;
  std::function<bool(std::string_view piece)> on_data;
};
struct HttpStreamOutcome {
  long status = 0;
  bool stopped = false;  // a handler ended the transfer
};

class HttpClient {
 public:
  // Fails only when libcurl cannot give an easy handle.
  static util::Result<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  util::Result<HttpResponse, HttpError> get(const std::string& url, const HttpHeaders& headers = {});
  util::Result<HttpResponse, HttpError> post(const std::string& url, const HttpHeaders& headers,
                                             std::string_view body);

  // GET with the body streamed to `handlers`; the body cap of the options does not apply (the
  // handlers decide how much they take).
  util::Result<HttpStreamOutcome, HttpError> get_streamed(const std::string& url, const HttpHeaders& headers,
                                                          const HttpStreamHandlers& handlers);

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Pool;
  explicit HttpClient(HttpClientOptions options);
  util::Result<HttpResponse, HttpError> perform(const std::string& url, const HttpHeaders& headers,
                                                const std::string_view* post_body);

  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// An address this client will ask: http or https (letters in any case), a host, and no user
// information.
bool http_url_allowed(std::string_view url);

}  // namespace sorvane::net
