/*
 * Keeps the Cloud Key config on disk and judges whether its key may be used. The config is written
 * as a small JSON object, sealed by the data protector and written through a temporary file.
 * Loading reverses those steps and falls back to an empty config on any failure. A shape check, a
 * lenient base64url decode and the claim reader feed `cloud_readiness`. It checks, in order: a
 * recorded refusal, a missing endpoint, a missing key, an unencrypted remote endpoint, and last
 * expiry with 300 seconds of grace. Claims are read without checking the key's signature.
 */
#include "cloud/cloud_store.hpp"

#include <chrono>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "socket/credentials.hpp"
#include "socket/session.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace sorvane::cloud {
namespace fs = std::filesystem;
using util::Err;
using util::Json;
using util::Ok;

// Only the first six scalars of the key, so a log line never holds the whole key.
std::string key_head(std::string_view key) { return util::take_scalars(key, 6); }

// A null protector means the user's data protector, the same fallback `new_cloud_state` uses for
// loading.
platform::DataProtector& CloudState::protector() const {
  return protector_ != nullptr ? *protector_ : platform::user_data_protector();
}

std::shared_ptr<CloudState> new_cloud_state(const fs::path& path,
                                            platform::DataProtector* protector) {
  platform::DataProtector& p = protector != nullptr ? *protector : platform::user_data_protector();
  return std::make_shared<CloudState>(path, load_cloud_config(path, p), protector);
}

// An absent key or refusal code is left out rather than written as null. The replace handler keeps
// dump from throwing on invalid UTF-8.
std::string serialize_cloud_config(const CloudConfig& c) {
  util::OrderedJson j = util::OrderedJson::object();
  j["endpoint"] = c.endpoint;
  if (c.jwt) j["jwt"] = *c.jwt;
  if (c.auth_error) j["auth_error"] = *c.auth_error;
  return j.dump(-1, ' ', false, util::OrderedJson::error_handler_t::replace);
}

// A missing endpoint stays empty. A missing or null key or code stays absent. A present member of
// any other type fails with the member's name.
util::Result<CloudConfig, std::string> deserialize_cloud_config(std::string_view json) {
  static const std::set<std::string> known = {"endpoint", "jwt", "auth_error"};
  auto parsed = util::parse_record(json, known);
  if (!parsed) return Err(parsed.error().text);
  Json doc = std::move(parsed).value();
  if (!doc.is_object()) return Err(std::string("expected an object"));
  CloudConfig c;
  if (auto it = doc.find("endpoint"); it != doc.end()) {
    if (!it->is_string()) return Err(std::string("endpoint: expected a string"));
    c.endpoint = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"jwt", &c.jwt}, std::pair{"auth_error", &c.auth_error}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return Err(fmt::format("{}: expected a string", key));
    *field = it->get<std::string>();
  }
  return Ok(std::move(c));
}

// A missing file, a failed unsealing and an unreadable record all give the default config: no
// endpoint, no key, no refusal.
CloudConfig load_cloud_config(const fs::path& path, platform::DataProtector& protector) {
  auto bytes = util::read_file(path);
  if (bytes.is_err()) return {};
  auto plain = socket::dpapi_unprotect(bytes.value(), protector);
  if (plain.is_err()) return {};
  auto config = deserialize_cloud_config(plain.value());
  if (config.is_err()) return {};
  return std::move(config).value();
}

// The text is sealed before it touches the disk. The sealing and writing errors come back as text.
util::Status<std::string> save_cloud_config(const CloudConfig& config, const fs::path& path,
                                            platform::DataProtector& protector) {
  auto sealed = socket::dpapi_protect(serialize_cloud_config(config), protector);
  if (sealed.is_err()) return Err(sealed.error());
  auto written = util::write_via_tmp(path, sealed.value());
  if (written.is_err()) return Err(written.error().text);
  return util::ok();
}

util::Status<std::string> save_cloud_config(const CloudConfig& config, const CloudState& state) {
  return save_cloud_config(config, state.path(), state.protector());
}

// Storing a key clears any refusal, which makes the config dialable again.
void set_cloud_key(CloudConfig& config, std::string key, std::string endpoint) {
  config.jwt = std::move(key);
  config.endpoint = std::move(endpoint);
  config.auth_error.reset();
}

// Revoking keeps the endpoint; the code then makes readiness Rejected.
void revoke_cloud_key(CloudConfig& config, std::string code) {
  config.jwt.reset();
  config.auth_error = std::move(code);
}

CloudConfig cloud_config_snapshot(const CloudState& state) { return state.snapshot(); }

namespace {

// The base64url alphabet plus '='.
bool jwt_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '=';
}

}  // namespace

// Exactly three non-empty dot-separated parts of those bytes: "a.b.c" passes, while "a..c" and
// "a.b" fail.
bool is_jwt_shaped(std::string_view key) {
  auto parts = util::split(key, '.');
  if (parts.size() != 3) return false;
  for (const auto& part : parts) {
    if (part.empty()) return false;
    for (char c : part) {
      if (!jwt_byte(c)) return false;
    }
  }
  return true;
}

// '=' is skipped wherever it appears, and fewer than 8 leftover bits are dropped. For "TQ": T=19
// and Q=16 make 12 held bits. Shifting right by 4 gives 1232>>4 = 77, 'M', and 4 bits are left
// over and dropped. High bits lost in the shift were already emitted.
std::optional<std::string> base64url_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    std::uint32_t v;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<std::uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      v = static_cast<std::uint32_t>(c - 'a' + 26);
    } else if (c >= '0' && c <= '9') {
      v = static_cast<std::uint32_t>(c - '0' + 52);
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else if (c == '=') {
      continue;
    } else {
      return std::nullopt;
    }
    bits = (bits << 6) | v;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  return out;
}

// A payload that isn't JSON gives none. A JSON value that isn't an object gives claims with every
// member empty. Each member is taken only when its type fits.
std::optional<JwtClaims> decode_jwt_claims(std::string_view key) {
  auto parts = util::split(key, '.');
  if (parts.size() != 3) return std::nullopt;
  auto payload = base64url_decode_lenient(parts[1]);
  if (!payload) return std::nullopt;
  Json doc = Json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  JwtClaims claims;
  if (!doc.is_object()) return claims;
  if (auto it = doc.find("sub"); it != doc.end() && it->is_string()) claims.sub = it->get<std::string>();
  if (auto it = doc.find("plan"); it != doc.end() && it->is_string()) {
    claims.plan = it->get<std::string>();
  }
  if (auto it = doc.find("exp"); it != doc.end()) {
    // A whole number written without fraction or exponent that fits a signed 64-bit value;
    // nlohmann reads 1e3 and 1.5 as floats and anything above 2^63-1 as unsigned.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      claims.exp = it->get<std::int64_t>();
    } else if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        claims.exp = static_cast<std::int64_t>(u);
      }
    }
  }
  return claims;
}

std::string_view readiness_text(ReadinessKind kind) {
  switch (kind) {
    case ReadinessKind::Ready: return "ready";
    case ReadinessKind::Rejected: return "rejected";
    case ReadinessKind::NoEndpoint: return "no_endpoint";
    case ReadinessKind::NoKey: return "no_key";
    case ReadinessKind::KeyExpired: return "key_expired";
  }
  // Reached only by a value outside the enumerators.
  return "no_key";
}

// The order decides which reason wins. A recorded refusal is reported even with no key or
// endpoint.
Readiness cloud_readiness(const CloudConfig& config, std::int64_t now) {
  if (config.auth_error) return {ReadinessKind::Rejected, *config.auth_error};
  std::string_view endpoint = util::trim_unicode(config.endpoint);
  if (endpoint.empty()) return {ReadinessKind::NoEndpoint, {}};
  if (!config.jwt) return {ReadinessKind::NoKey, {}};
  // The key goes out as a bearer header and in the socket's auth object: never unencrypted to
  // another machine.
  if (socket::plain_text_to_remote_host(endpoint)) {
    return {ReadinessKind::Rejected, std::string(kInsecureEndpointCode)};
  }
  auto claims = decode_jwt_claims(*config.jwt);
  // A key whose claims can't be read is not judged expired.
  if (!claims) return {ReadinessKind::Ready, {}};
  // now - 300 cannot overflow: now is never negative.
  if (claims->exp && *claims->exp < now - 300) return {ReadinessKind::KeyExpired, {}};
  return {ReadinessKind::Ready, {}};
}

std::int64_t now_epoch_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // Clamped to zero, which keeps `now - 300` in `cloud_readiness` from overflowing.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace sorvane::cloud
