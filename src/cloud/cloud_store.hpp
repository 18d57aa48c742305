// The Cloud Key store: the endpoint of the cloud service, the user's Cloud Key (a JWT) and the
// code of the last refusal of that key, held as one `CloudConfig` in the managed `CloudState`
// and saved in `cloud.bin` beside the credentials files, protected for the current user like
// them. Also the three local questions about a key: its shape, its claims, and whether the
// stored key may be used for the cloud channel (`Readiness`). No network traffic here.
//
// Threads: any. The `CloudState` mutex is held by writers across the change and the save (the
// JSON, the protection and the file write) and by readers only to copy; no other lock is taken
// while it is held. Saving calls the data protector, which may wait for the keyring the first
// time it is used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/data_protection.hpp"
#include "util/result.hpp"

namespace sorvane::cloud {

struct CloudConfig {
  std::string endpoint;             // "" when none is configured
  std::optional<std::string> jwt;   // the Cloud Key
  std::optional<std::string> auth_error;  // while present, the key counts as rejected
  friend bool operator==(const CloudConfig&, const CloudConfig&) = default;
};

// The shown part of a key: its first six characters (whole UTF-8 sequences), or all of a
// shorter key. Nothing else of a key is ever logged or shown.
std::string key_head(std::string_view key);

// The managed state: the file's path (fixed) and the config behind one mutex.
class CloudState {
 public:
  CloudState(std::filesystem::path path, CloudConfig config,
             platform::DataProtector* protector = nullptr)
      : path_(std::move(path)), protector_(protector), config_(std::move(config)) {}

  const std::filesystem::path& path() const { return path_; }
  // The user's protector unless the state was given its own (tests).
  platform::DataProtector& protector() const;

  // Runs `change` on the config under the mutex and answers a copy of the config it left.
  template <class F>
  CloudConfig update(F&& change) {
    std::lock_guard lock(mu_);
    change(config_);
    return config_;
  }
  CloudConfig snapshot() const {
    std::lock_guard lock(mu_);
    return config_;
  }

 private:
  const std::filesystem::path path_;
  platform::DataProtector* const protector_;
  mutable std::mutex mu_;
  CloudConfig config_;
};

// Loads the file at `path` (the empty config when it cannot be read, opened or parsed; nothing
// is logged) into a new state.
std::shared_ptr<CloudState> new_cloud_state(const std::filesystem::path& path,
                                            platform::DataProtector* protector = nullptr);

// Never fails: a missing, unreadable, foreign, damaged or malformed file gives the empty config.
CloudConfig load_cloud_config(const std::filesystem::path& path,
                              platform::DataProtector& protector = platform::user_data_protector());
// The error is the text the callers log.
util::Status<std::string> save_cloud_config(
    const CloudConfig& config, const std::filesystem::path& path,
    platform::DataProtector& protector = platform::user_data_protector());
// Saves the state's config to its file; the caller holds the state's mutex (inside `update`).
util::Status<std::string> save_cloud_config(const CloudConfig& config, const CloudState& state);

// Compact JSON, keys in the order endpoint, jwt, auth_error; absent values left out.
std::string serialize_cloud_config(const CloudConfig& config);
// The three keys in any order, others skipped; a repeated key, an endpoint that is not a string
// or a jwt / auth_error that is neither a string nor null makes the text unreadable.
util::Result<CloudConfig, std::string> deserialize_cloud_config(std::string_view json);

void set_cloud_key(CloudConfig& config, std::string key, std::string endpoint);
void revoke_cloud_key(CloudConfig& config, std::string code);
CloudConfig cloud_config_snapshot(const CloudState& state);

// Three non-empty parts split at '.', every byte one of A-Z a-z 0-9 '-' '_' '='.
bool is_jwt_shaped(std::string_view key);

struct JwtClaims {
  std::optional<std::string> sub;
  std::optional<std::string> plan;
  std::optional<std::int64_t> exp;  // seconds since 1970
  friend bool operator==(const JwtClaims&, const JwtClaims&) = default;
};
// The payload's claims (the signature is never checked: for display and the expiry cut-off
// only); none when the key has not three parts, the payload is not base64url or not JSON.
std::optional<JwtClaims> decode_jwt_claims(std::string_view key);
// Lenient base64url: '=' skipped anywhere, leftover bits dropped; none on any other byte.
std::optional<std::string> base64url_decode_lenient(std::string_view text);

// The code shown when a stored key would travel in clear text to another machine.
inline constexpr std::string_view kInsecureEndpointCode = "INSECURE_ENDPOINT";

enum class ReadinessKind { Ready, Rejected, NoEndpoint, NoKey, KeyExpired };
struct Readiness {
  ReadinessKind kind = ReadinessKind::NoKey;
  std::string auth_error;  // the code, for Rejected
  friend bool operator==(const Readiness&, const Readiness&) = default;
};
// "ready", "rejected", "no_endpoint", "no_key", "key_expired".
std::string_view readiness_text(ReadinessKind kind);

// First match decides: a stored refusal code; a blank endpoint; no key; an endpoint over which
// the key would travel unencrypted to another machine (rejected with kInsecureEndpointCode); a
// key that does not decode (ready); an exp more than 300 s before `now` (expired); else ready.
Readiness cloud_readiness(const CloudConfig& config, std::int64_t now);

// The wall clock in whole seconds since 1970 (0 before 1970).
std::int64_t now_epoch_seconds();

}  // namespace sorvane::cloud
