/*
 * Implements the blocking HTTP client over libcurl. Every request first passes `http_url_allowed`,
 * then borrows an easy handle from the client's pool, applies the shared options, runs
 * `curl_easy_perform`, reads status and connection details, unhooks pointers into its own stack
 * frame and gives the handle back. `get` and `post` gather the body into a capped `Sink`.
 * `get_streamed` hands the final status and each body piece to the caller's handlers, and either
 * side can end the transfer by answering 0 to libcurl. libcurl result codes are sorted into
 * `HttpErrorKind`, together with whether a connection was ever made.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "util/text.hpp"

namespace sorvane::net {

using util::Err;
using util::Ok;

void http_global_init() {
  // `call_once` makes concurrent first callers wait until the single `curl_global_init` has
  // finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view http_error_kind_text(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Timeout: return "timeout";
    case HttpErrorKind::Connect: return "connect";
    case HttpErrorKind::Decode: return "decode";
    case HttpErrorKind::Transport: return "transport";
    case HttpErrorKind::RefusedUrl: return "refused URL";
    case HttpErrorKind::Redirect: return "redirect";
  }
  // Reached only when `kind` holds a value outside the enumerators, such as a cast integer; it
  // answers the catch-all text.
  return "transport";
}

bool http_url_allowed(std::string_view url) {
  std::string lower = util::ascii_lower(url.substr(0, 8));
  if (!util::starts_with(lower, "http://") && !util::starts_with(lower, "https://")) return false;
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK;
  for (auto part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* v = nullptr;
    if (ok && curl_url_get(u, part, &v, 0) == CURLUE_OK) ok = false;  // user information present
    curl_free(v);
  }
  char* host = nullptr;
  // A URL that parses but names an empty host is refused as well.
  if (ok && (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr || !*host)) {
    ok = false;
  }
  curl_free(host);
  curl_url_cleanup(u);
  return ok;
}

// The mutex guards only the vector of idle handles. A borrowed handle belongs to one thread until
// it is given back, and the vector grows to the largest number of handles ever in use at once.
struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> free;
  ~Pool() {
    for (CURL* h : free) curl_easy_cleanup(h);
  }
  // A handle no other thread is using, reset to libcurl's defaults (its connection cache kept);
  // null only when libcurl cannot make one.
  CURL* borrow() {
    // The handle is taken under the lock but created and reset outside it. The reset clears the
    // previous request's callbacks, POST mode and header list, so they cannot carry over into the
    // next request.
    CURL* h = nullptr;
    {
      std::lock_guard lock(mu);
      if (!free.empty()) {
        h = free.back();
        free.pop_back();
      }
    }
    if (h == nullptr) h = curl_easy_init();
    if (h != nullptr) curl_easy_reset(h);
    return h;
  }
  void give_back(CURL* h) {
    std::lock_guard lock(mu);
    free.push_back(h);
  }
};

namespace {

// What every request of a client sets: the address, the allowed schemes, the time limit, TLS
// verification, redirects and connection reuse.
void set_common_options(CURL* h, const std::string& url, const HttpClientOptions& o, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which is required when several threads run
  // transfers.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves TLS once the request began over it.
  bool over_tls = util::starts_with(util::ascii_lower(url.substr(0, 8)), "https://");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, over_tls ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (o.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  // A sixth redirect fails with CURLE_TOO_MANY_REDIRECTS, which is class Redirect.
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (o.reuse_connections) {
    // This caps the idle connections cached by this one handle, not by the whole client.
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, o.max_idle_connections);
  } else {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
}

// The request's own header lines; the list is freed by `clear_request_options` after the transfer.
curl_slist* set_headers(CURL* h, const HttpHeaders& headers) {
  curl_slist* list = nullptr;
  // Each pair becomes "Name: value". With no headers the list stays null, and the reset in
  // `borrow` has already cleared any earlier header list.
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  if (list != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  return list;
}

// libcurl takes a proxy from the environment (http_proxy, all_proxy). A request that carries
// credentials over plain http goes direct: a proxy would read them in clear text. Over https the
// proxy only tunnels the encrypted stream and stays the user's choice.
void keep_credentials_off_proxies(CURL* h, const std::string& url, const HttpHeaders& headers) {
  if (util::starts_with(util::ascii_lower(url.substr(0, 8)), "https://")) return;
  bool credentials = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
    // Header names are compared without regard to case, so "AUTHORIZATION" also keeps the request
    // off the proxy.
    return util::ascii_lower(header.first) == "authorization";
  });
  if (credentials) curl_easy_setopt(h, CURLOPT_PROXY, "");
}

// Drops what points into this call's frame before the handle goes back to the pool.
void clear_request_options(CURL* h, curl_slist* headers) {
  // The error buffer lives on the caller's stack. It must be unhooked before the handle returns to
  // the pool, or a later transfer would write into a dead frame.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
}

// Collects a buffered body. `over` records that the cap stopped the transfer, as opposed to some
// other write failure.
struct Sink {
  std::string body;
  std::size_t cap = 0;
  bool over = false;
};

size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  // With the default cap of 4194304 bytes, a body already holding 4194000 bytes that receives a
  // 1000-byte chunk reaches 4195000, which is over the cap.
  if (sink->body.size() + len > sink->cap) {
    sink->over = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, len);
  return len;
}

HttpErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpErrorKind::Connect;
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED: return HttpErrorKind::Decode;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return HttpErrorKind::RefusedUrl;
    case CURLE_TOO_MANY_REDIRECTS: return HttpErrorKind::Redirect;
    default: return HttpErrorKind::Transport;
  }
}

// A scheme refused after an answer that redirected: the redirect was not followed.
HttpErrorKind classify(CURLcode code, long status) {
  // If an https request gets a 302 to an http address, the refused scheme comes with status 302
  // and is reported as Redirect. If the status is 0, the first address itself was refused and the
  // result stays RefusedUrl.
  if (code == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status < 400) return HttpErrorKind::Redirect;
  return classify(code);
}

// Failures that can only happen once a TCP connection is up.
bool after_connect(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_BAD_CONTENT_ENCODING: return true;
    default: return false;
  }
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

util::Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
  http_global_init();
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
  // The probe handle goes straight into the pool, so the first request reuses it. If no probe can
  // be made, the half-built client is dropped.
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return Err(std::string("libcurl gave no easy handle"));
  client->pool_->free.push_back(probe);
  return Ok(std::move(client));
}

util::Result<HttpResponse, HttpError> HttpClient::get(const std::string& url,
                                                      const HttpHeaders& headers) {
  return perform(url, headers, nullptr);
}

util::Result<HttpResponse, HttpError> HttpClient::post(const std::string& url,
                                                       const HttpHeaders& headers,
                                                       std::string_view body) {
  return perform(url, headers, &body);
}

util::Result<HttpResponse, HttpError> HttpClient::perform(const std::string& url,
                                                          const HttpHeaders& headers,
                                                          const std::string_view* post_body) {
  // The check happens before a handle is borrowed, so a refused URL never touches libcurl and
  // reports `connected` false.
  if (!http_url_allowed(url)) {
    return Err(HttpError{HttpErrorKind::RefusedUrl, "not an http or https address", false});
  }
  CURL* h = pool_->borrow();
  if (h == nullptr) return Err(HttpError{HttpErrorKind::Transport, "libcurl gave no easy handle", false});

  Sink sink;
  sink.cap = options_.max_body_bytes;
  // The buffer starts zeroed, so a non-zero first byte later shows that libcurl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  set_common_options(h, url, options_, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // A Content-Length above the cap stops the request before the body with CURLE_FILESIZE_EXCEEDED.
  // A body without an announced length is caught by `write_body` instead.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body_bytes));
  curl_slist* list = set_headers(h, headers);
  keep_credentials_off_proxies(h, url, headers);
  if (post_body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    // The size is set first so a body containing NUL bytes is sent whole. The copy lets the
    // temporary string die at the end of the statement.
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, std::string(*post_body).c_str());
  }

  auto start = std::chrono::steady_clock::now();
  CURLcode code = curl_easy_perform(h);
  auto elapsed = std::chrono::steady_clock::now() - start;

  long status = 0;
  long connects = 0;
  curl_off_t connect_us = 0;
  // These values are read before the handle goes back to the pool, because another thread may
  // borrow it right afterwards.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
  clear_request_options(h, list);
  pool_->give_back(h);

  if (code != CURLE_OK) {
    HttpError e;
    // `sink.over` takes precedence: the cap ends the transfer with CURLE_WRITE_ERROR, which must
    // not read as a transport failure.
    e.kind = sink.over ? HttpErrorKind::Decode : classify(code, status);
    e.status = status;
    e.connected = connect_us > 0 || status != 0 || after_connect(code);
    // Both ways of exceeding the cap end as Decode with the same message.
    if (sink.over || code == CURLE_FILESIZE_EXCEEDED) {
      e.kind = HttpErrorKind::Decode;
      e.message = "body larger than " + std::to_string(options_.max_body_bytes) + " bytes";
    } else {
      e.message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    }
    return Err(std::move(e));
  }
  HttpResponse r;
  r.status = status;
  r.body = std::move(sink.body);
  r.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  // This is 0 when an idle cached connection carried the request.
  r.new_connections = connects;
  return Ok(std::move(r));
}

namespace {

// Shared by the header and body callbacks of one streamed request. `status_given` becomes true
// once, `stopped` records that a handler refused, and `location` covers only the head currently
// being read.
struct StreamState {
  CURL* handle = nullptr;
  const HttpStreamHandlers* handlers = nullptr;
  bool follow = false;
  bool status_given = false;
  bool stopped = false;
  bool location = false;  // the head being read names a Location
  long status = 0;
};

bool is_followed_redirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The blank line that ends a header block: the final answer's status is known once a block ends
// that is not an interim (1xx) answer nor a redirect that will be followed.
size_t stream_header(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<StreamState*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (st->status_given) return len;
  // libcurl passes every header line, status lines included, so a line starting with "HTTP/" opens
  // a new answer's head.
  if (util::starts_with(line, "HTTP/")) st->location = false;  // a new answer's head
  if (util::starts_with(util::ascii_lower(line.substr(0, 9)), "location:")) st->location = true;
  if (line != "\r\n" && line != "\n") return len;
  long code = 0;
  curl_easy_getinfo(st->handle, CURLINFO_RESPONSE_CODE, &code);
  // Interim answers such as 100 Continue, and a code of 0, are never reported as the final status.
  if (code < 200) return len;
  // With following on, a 302 that carries a Location is skipped because libcurl will follow it. A
  // 302 without one is the final answer, and with following off every 302 is final.
  if (st->follow && is_followed_redirect(code) && st->location) return len;
  st->status_given = true;
  st->status = code;
  if (st->handlers->on_status && !st->handlers->on_status(code)) {
    st->stopped = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  return len;
}

size_t stream_body(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<StreamState*>(user);
  std::size_t len = size * n;
  // Once a handler has refused, every later piece is refused too.
  if (st->stopped) return 0;
  if (st->handlers->on_data && !st->handlers->on_data(std::string_view(data, len))) {
    st->stopped = true;
    return 0;
  }
  return len;
}

}  // namespace

util::Result<HttpStreamOutcome, HttpError> HttpClient::get_streamed(const std::string& url,
                                                                    const HttpHeaders& headers,
                                                                    const HttpStreamHandlers& handlers) {
  if (!http_url_allowed(url)) {
    return Err(HttpError{HttpErrorKind::RefusedUrl, "not an http or https address", false});
  }
  CURL* h = pool_->borrow();
  if (h == nullptr) return Err(HttpError{HttpErrorKind::Transport, "libcurl gave no easy handle", false});

  StreamState st;
  st.handle = h;
  st.handlers = &handlers;
  st.follow = options_.follow_redirects;
  char errbuf[CURL_ERROR_SIZE] = {0};
  set_common_options(h, url, options_, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, stream_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, stream_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_slist* list = set_headers(h, headers);
  keep_credentials_off_proxies(h, url, headers);

  CURLcode code = curl_easy_perform(h);

  long status = 0;
  curl_off_t connect_us = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
  clear_request_options(h, list);
  pool_->give_back(h);

  // This is checked before the error, because a handler's refusal makes libcurl answer
  // CURLE_WRITE_ERROR even though the outcome is a stop rather than a failure.
  if (st.stopped) return Ok(HttpStreamOutcome{st.status_given ? st.status : status, true});
  if (code != CURLE_OK) {
    HttpError e;
    e.kind = classify(code, status);
    e.status = status;
    e.connected = connect_us > 0 || status != 0 || after_connect(code);
    e.in_body = st.status_given;
    // CURLE_PARTIAL_FILE means the peer closed the connection before the announced length had
    // arrived.
    e.ended_early = code == CURLE_PARTIAL_FILE;
    e.message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return Err(std::move(e));
  }
  // An answer whose header block never ended the usual way (or a body-less one): the status now.
  if (!st.status_given) {
    st.status_given = true;
    // The transfer is already over at this point, so a false answer from `on_status` only marks
    // the outcome as stopped.
    if (handlers.on_status && !handlers.on_status(status)) return Ok(HttpStreamOutcome{status, true});
  }
  return Ok(HttpStreamOutcome{status, false});
}

}  // namespace sorvane::net
