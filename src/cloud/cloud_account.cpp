/*
 * Reads the signed-in account and asks the service to resend the verification email, turning HTTP
 * answers into outcome words the pages show. Each command snapshots the cloud config, trims the
 * endpoint, checks that a key is present, then runs the network part on a thread of its own and
 * joins it, so the caller blocks until the answer. Statuses and the service's "error" codes map
 * onto fixed outcomes; a code appears in a detail only when it is short and made of capitals,
 * digits and underscores. Each outcome is logged with its detail before being returned.
 */
#include "cloud/cloud_account.hpp"

#include <fmt/format.h>

#include "cloud/cloud_status.hpp"
#include "forensic/forensic_log.hpp"
#include "socket/session.hpp"
#include "util/thread.hpp"

namespace sorvane::cloud {
namespace {

std::optional<util::Json> json_body(const std::string& body) {
  auto parsed = util::parse_json(body);
  if (parsed.is_err()) return std::nullopt;
  return std::move(parsed).value();
}

bool well_formed_code(std::string_view code) {
  // A body code outside these rules is left out of the detail, leaving just "http <status>".
  if (code.empty() || code.size() > 48) return false;
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string trimmed_endpoint(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

net::HttpHeaders bearer(std::string_view key) { return {{"Authorization", fmt::format("Bearer {}", key)}}; }

template <class T>
util::OrderedJson opt(const std::optional<T>& v) {
  return v ? util::OrderedJson(*v) : util::OrderedJson(nullptr);
}

// A value received from the service, passed on with its object keys sorted.
util::OrderedJson passed_on(const std::optional<util::Json>& v) {
  // Goes through the dumped text so the ordered form gets the keys in the order of the parsed
  // value.
  return v ? util::OrderedJson::parse(v->dump()) : util::OrderedJson(nullptr);
}

// Runs `work` on a thread of its own and waits for it; none when it ended without an answer.
template <class T, class F>
std::optional<T> on_worker(const char* name, F work) {
  std::optional<T> out;
  // The thread writes `out` by reference; joining before the return keeps `out` alive for that
  // write.
  std::thread t = util::spawn_named(name, [&] { out = work(); });
  t.join();
  return out;
}

}  // namespace

util::OrderedJson account_read_json(const AccountRead& r) {
  util::OrderedJson j = util::OrderedJson::object();
  j["outcome"] = r.outcome;
  j["fetched_at"] = opt(r.fetched_at);
  j["detail"] = opt(r.detail);
  j["me"] = passed_on(r.me);
  j["summary"] = passed_on(r.summary);
  return j;
}

util::OrderedJson verification_resend_json(const VerificationResend& r) {
  util::OrderedJson j = util::OrderedJson::object();
  j["outcome"] = r.outcome;
  j["retry_after_ms"] = opt(r.retry_after_ms);
  return j;
}

std::string_view http_error_text(const net::HttpError& error) {
  switch (error.kind) {
    case net::HttpErrorKind::Timeout: return "timeout";
    case net::HttpErrorKind::Connect: return "connect";
    case net::HttpErrorKind::Decode: return "decode";
    default: return "transport";
  }
}

std::optional<std::string> body_error_code(const std::optional<util::Json>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("error");
  if (it == body->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string http_error_detail(long status, const std::optional<util::Json>& body) {
  auto code = body_error_code(body);
  if (code && well_formed_code(*code)) return fmt::format("http {} {}", status, *code);
  return fmt::format("http {}", status);
}

std::optional<Refusal> account_refusal_outcome(long status, const std::optional<util::Json>& body) {
  // A missing code becomes "", which matches none of the compared codes, so the fallback cases
  // apply.
  auto code = body_error_code(body).value_or("");
  if (status == 401) {
    if (code == "AUTH_TOKEN_EXPIRED" || code == "AUTH_TOKEN_INVALID") {
      return Refusal{"unauthorized", http_error_detail(status, body)};
    }
    // A 401 with any other code, or none, is a malformed answer rather than a key problem.
    return Refusal{"bad_response", http_error_detail(status, body)};
  }
  if (status == 403) {
    if (code == "ACCOUNT_RESTRICTED") {
      std::optional<std::string> reason;
      // Only reached when the code matched, so the body exists and is an object.
      auto it = body->find("reason");
      if (it != body->end() && it->is_string()) reason = it->get<std::string>();
      return Refusal{"restricted", std::move(reason)};
    }
    if (code == "EMAIL_NOT_VERIFIED") return Refusal{"unverified", std::nullopt};
    return Refusal{"bad_response", http_error_detail(status, body)};
  }
  return std::nullopt;
}

SendOutcome verification_send_outcome(long status, const std::optional<util::Json>& body) {
  auto code = body_error_code(body).value_or("");
  switch (status) {
    case 200: return {"sent", std::nullopt};
    case 400:
      if (code == "VERIFY_NO_EMAIL") return {"no_email", std::nullopt};
      break;
    case 401:
      if (code == "AUTH_TOKEN_EXPIRED" || code == "AUTH_TOKEN_INVALID") return {"unauthorized", std::nullopt};
      break;
    case 409:
      if (code == "VERIFY_ALREADY_VERIFIED") return {"already_verified", std::nullopt};
      break;
    case 429: {
      // A 429 without the cooldown code is plain rate limiting and carries no wait.
      if (code != "VERIFY_COOLDOWN") return {"rate_limited", std::nullopt};
      std::optional<std::uint64_t> after;
      auto it = body->find("retry_after_ms");
      // Unsigned values are taken as they are; a negative integer fails the next test, so for
      // example -5 gives "cooldown" with no retry time.
      if (it != body->end() && it->is_number_unsigned()) after = it->get<std::uint64_t>();
      if (it != body->end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        after = static_cast<std::uint64_t>(it->get<std::int64_t>());
      }
      return {"cooldown", after};
    }
    case 502:
      if (code == "VERIFY_SEND_FAILED") return {"send_failed", std::nullopt};
      break;
    default: break;
  }
  return {"bad_response", std::nullopt};
}

util::Result<util::Json, Refusal> cloud_get_json(net::HttpClient& client, std::string_view endpoint,
                                                 std::string_view path, std::string_view key) {
  auto answer = client.get(fmt::format("{}{}", endpoint, path), bearer(key));
  if (answer.is_err()) return util::Err(Refusal{"unreachable", std::string(http_error_text(answer.error()))});
  const net::HttpResponse& r = answer.value();
  if (r.status == 401 || r.status == 403) {
    // Dereferenced safely: `account_refusal_outcome` gives a refusal for every 401 and 403.
    return util::Err(*account_refusal_outcome(r.status, json_body(r.body)));
  }
  if (r.status < 200 || r.status > 299) {
    return util::Err(Refusal{"bad_response", fmt::format("http {}", r.status)});
  }
  auto body = json_body(r.body);
  if (!body) return util::Err(Refusal{"bad_response", std::string("body is not json")});
  return util::Ok(std::move(*body));
}

AccountRead fetch_account(const std::string& endpoint, const std::string& key, const AccountHttp& http) {
  // The key is a bearer header: it never travels unencrypted to another machine, as with the
  // relay dial (the service is not asked, so it could not be reached).
  if (socket::plain_text_to_remote_host(endpoint)) {
    // Refused before any client is built, with `kInsecureEndpointCode` as the detail.
    return {"unreachable", std::nullopt, std::string(kInsecureEndpointCode), std::nullopt, std::nullopt};
  }
  net::HttpClientOptions o;
  o.total_timeout = http.account_timeout;
  o.ca_file = http.ca_file;
  auto made = net::HttpClient::create(o);
  if (made.is_err()) return {"bad_response", std::nullopt, std::string("transport"), std::nullopt, std::nullopt};
  auto& client = *made.value();
  auto me = cloud_get_json(client, endpoint, "/api/me", key);
  if (me.is_err()) return {me.error().outcome, std::nullopt, me.error().detail, std::nullopt, std::nullopt};
  // The summary is asked for only after /api/me succeeded; a failure of either returns neither
  // body.
  auto summary = cloud_get_json(client, endpoint, "/api/cloud/summary", key);
  if (summary.is_err()) {
    return {summary.error().outcome, std::nullopt, summary.error().detail, std::nullopt, std::nullopt};
  }
  // `fetched_at` is set only on success, so it marks when both bodies were read.
  return {"ok", now_epoch_seconds(), std::nullopt, std::move(me).value(), std::move(summary).value()};
}

VerificationResend send_verification_email(const std::string& endpoint, const std::string& key,
                                           const AccountHttp& http) {
  if (socket::plain_text_to_remote_host(endpoint)) {
    return {"unreachable", std::nullopt, std::string(kInsecureEndpointCode)};
  }
  net::HttpClientOptions o;
  o.total_timeout = http.verification_timeout;
  o.ca_file = http.ca_file;
  auto made = net::HttpClient::create(o);
  if (made.is_err()) return {"bad_response", std::nullopt, "transport"};
  auto headers = bearer(key);
  headers.emplace_back("Content-Type", "application/json");
  auto answer = made.value()->post(endpoint + "/api/auth/email-verification/send", headers, "{}");
  if (answer.is_err()) {
    const net::HttpError& e = answer.error();
    // An error after connecting may mean the request reached the service, so it is told apart from
    // a connection that never formed.
    return {e.connected ? "no_answer" : "unreachable", std::nullopt, std::string(http_error_text(e))};
  }
  auto body = json_body(answer.value().body);
  SendOutcome out = verification_send_outcome(answer.value().status, body);
  // The detail always carries the status, even on success, where it reads "http 200".
  return {out.outcome, out.retry_after_ms, http_error_detail(answer.value().status, body)};
}

AccountRead read_cloud_account(const CloudState& state, const AccountHttp& http) {
  CloudConfig config = cloud_config_snapshot(state);
  std::string endpoint = trimmed_endpoint(config.endpoint);
  // An endpoint made only of slashes trims to empty and counts as none.
  if (endpoint.empty()) return {"no_endpoint", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  if (!config.jwt) return {"no_key", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto read = on_worker<AccountRead>("account_fetch_thread",
                                     [&, key = *config.jwt] { return fetch_account(endpoint, key, http); });
  // No answer from the worker is reported as a bad response whose detail names the panic.
  AccountRead out = read ? std::move(*read)
                         : AccountRead{"bad_response", std::nullopt, std::string("worker panicked"),
                                       std::nullopt, std::nullopt};
  forensic::forensic_tagged(
      "cloud", fmt::format("account read → {}{}", out.outcome,
                           out.detail ? fmt::format(" ({})", log_text(*out.detail)) : std::string()));
  return out;
}

VerificationResend resend_verification(const CloudState& state, const AccountHttp& http) {
  CloudConfig config = cloud_config_snapshot(state);
  std::string endpoint = trimmed_endpoint(config.endpoint);
  // These early outcomes carry an empty detail, which still appears in the log line below as "()".
  if (endpoint.empty()) return {"no_endpoint", std::nullopt, ""};
  if (!config.jwt) return {"no_key", std::nullopt, ""};
  auto sent = on_worker<VerificationResend>(
      "verification_send_thread", [&, key = *config.jwt] { return send_verification_email(endpoint, key, http); });
  VerificationResend out = sent ? std::move(*sent) : VerificationResend{"bad_response", std::nullopt, "worker panicked"};
  forensic::forensic_tagged("cloud",
                            fmt::format("verification resend → {} ({})", out.outcome, log_text(out.detail)));
  return out;
}

}  // namespace sorvane::cloud
