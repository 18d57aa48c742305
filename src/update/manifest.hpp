// The update manifest: the version syntax and its order, the document's format with every check
// and its reason text, the mapping of an HTTP answer to a manifest or a failure, and which
// addresses an update may come from. Pure (the origin switch for tests aside); any thread.
#pragma once

#include <compare>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/dev_switches.hpp"
#include "update/failure.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace sorvane::update {

struct AppVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::string text() const;
  friend auto operator<=>(const AppVersion&, const AppVersion&) = default;
};

struct UpdateArtifact {
  std::string kind;
  std::string filename;
  std::string url;
  std::string sha256;
  std::optional<std::string> locale;
  std::uint64_t size = 0;
  friend bool operator==(const UpdateArtifact&, const UpdateArtifact&) = default;
};

struct ManifestPlatform {
  AppVersion version;
  std::optional<std::string> notes_url;
  std::vector<UpdateArtifact> artifacts;
  friend bool operator==(const ManifestPlatform&, const ManifestPlatform&) = default;
};

struct UpdateManifest {
  std::string generated_at;
  std::map<std::string, ManifestPlatform> platforms;  // byte order of the keys
  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

inline constexpr std::size_t kManifestMaxBytes = 524'288;

// Exactly three dot-separated runs of ASCII digits, each at most 4294967295.
std::optional<AppVersion> parse_version(std::string_view text);
// "http://" followed by something, or "https://" followed by something (ASCII case ignored).
bool is_http_url(std::string_view text);
// The member's string; none when `value` is no object, the member is absent or not a string.
std::optional<std::string> manifest_str_field(const util::Json& value, std::string_view key);
// The checks in their order; the first failure gives its reason text.
util::Result<UpdateManifest, std::string> parse_manifest(const util::Json& value);
// 200 parses, 404 and 503 have their codes, anything else is an unexpected status.
util::Result<UpdateManifest, UpdateError> check_manifest_response(std::uint16_t status,
                                                                  std::string_view body);

// One GET of the manifest's address with "cache-control: no-cache" and a 10-second timeout,
// reading at most kManifestMaxBytes + 1 bytes of body whatever the status. The HTTP client
// supplies it; its own failures come back as `unreachable` with the transport word ("timeout",
// "connect", "redirect", "decode", "transport") or "body_read:" and the I/O error-kind text.
struct ManifestAnswer {
  std::uint16_t status = 0;
  std::string body;  // cut after kManifestMaxBytes + 1 bytes
};
using ManifestGet = std::function<util::Result<ManifestAnswer, UpdateError>(const std::string& url)>;

// The request and the mapping of its answer (runs on the calling thread).
util::Result<UpdateManifest, UpdateError> fetch_manifest_blocking(const std::string& url,
                                                                  const ManifestGet& get);
// Every trailing "/" of base removed, "/api/updates/latest" added, the request made on a thread of
// its own and joined; the outcome logged once. Blocks the calling worker.
util::Result<UpdateManifest, UpdateError> fetch_manifest(std::string_view base, const ManifestGet& get);

// Where updates may come from. The origin is compiled in and https; the loopback host (http or
// https) is accepted only after `allow_loopback_http_for_tests`, which only the tests call.
std::string_view update_origin();
void allow_loopback_http_for_tests(bool allowed);
// A page's `base` names the compiled-in origin (ASCII case and trailing "/" aside).
bool is_allowed_update_base(std::string_view base);
// An artifact's address: https, or loopback http under the test switch.
bool is_allowed_artifact_url(std::string_view url);

// A text from the manifest made safe for one log line: control characters escaped, at most 200
// characters kept ("…" marks a cut).
std::string log_safe(std::string_view text);

}  // namespace sorvane::update
