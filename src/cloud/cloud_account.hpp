// The two requests the pages make of the cloud service with the stored endpoint and Cloud Key:
// the account read (profile "/api/me" and plan summary "/api/cloud/summary", handed on as they
// came) and the verification e-mail resend. Every status and error code the service may answer
// becomes one outcome word; neither request changes the store (a refused key is only reported).
//
// Threads: `read_cloud_account` and `resend_verification` block (one worker thread per call,
// joined; up to 2 x 6 s or 20 s of network) and belong on a thread that may block. The
// `CloudState` mutex is held only for the snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_store.hpp"
#include "net/http_client.hpp"
#include "util/json.hpp"

namespace sorvane::cloud {

inline constexpr std::chrono::milliseconds kAccountRequestTimeout{6000};
inline constexpr std::chrono::milliseconds kVerificationRequestTimeout{20000};

// What the requests are made with; tests shorten the limits and bring their own authority.
struct AccountHttp {
  std::chrono::milliseconds account_timeout = kAccountRequestTimeout;
  std::chrono::milliseconds verification_timeout = kVerificationRequestTimeout;
  std::optional<std::filesystem::path> ca_file;
};

struct AccountRead {
  std::string outcome;
  std::optional<std::int64_t> fetched_at;
  std::optional<std::string> detail;
  std::optional<util::Json> me;
  std::optional<util::Json> summary;
};
// {"outcome","fetched_at","detail","me","summary"} in that order, absent values null.
util::OrderedJson account_read_json(const AccountRead& read);

struct VerificationResend {
  std::string outcome;
  std::optional<std::uint64_t> retry_after_ms;
  std::string detail;  // for the log line only
};
// {"outcome","retry_after_ms"}.
util::OrderedJson verification_resend_json(const VerificationResend& resend);

// "timeout", "connect", "decode" or "transport".
std::string_view http_error_text(const net::HttpError& error);
// The error code of a body: its "error" member when the body is an object and that is a string.
std::optional<std::string> body_error_code(const std::optional<util::Json>& body);
// "http {status} {code}" with a well-formed code (1-48 of A-Z 0-9 '_'), else "http {status}".
std::string http_error_detail(long status, const std::optional<util::Json>& body);

struct Refusal {
  std::string outcome;
  std::optional<std::string> detail;
};
// None for any status but 401 and 403.
std::optional<Refusal> account_refusal_outcome(long status, const std::optional<util::Json>& body);

struct SendOutcome {
  std::string outcome;
  std::optional<std::uint64_t> retry_after_ms;
};
SendOutcome verification_send_outcome(long status, const std::optional<util::Json>& body);

// One authorised GET: the answer's JSON value, or an outcome word and detail.
util::Result<util::Json, Refusal> cloud_get_json(net::HttpClient& client, std::string_view endpoint,
                                                 std::string_view path, std::string_view key);

AccountRead fetch_account(const std::string& endpoint, const std::string& key, const AccountHttp& http = {});
VerificationResend send_verification_email(const std::string& endpoint, const std::string& key,
                                           const AccountHttp& http = {});

// The bodies of `cloud_account_fetch` and `cloud_verification_resend`: never fail.
AccountRead read_cloud_account(const CloudState& state, const AccountHttp& http = {});
VerificationResend resend_verification(const CloudState& state, const AccountHttp& http = {});

}  // namespace sorvane::cloud
