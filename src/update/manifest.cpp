/*
 * Validates the update manifest, turns an HTTP answer into an UpdateManifest or an UpdateError,
 * and decides which addresses updates may come from. fetch_manifest builds the address and runs
 * fetch_manifest_blocking on a worker thread that it joins at once. That function calls the
 * injected ManifestGet, caps the body size and hands status and body to check_manifest_response,
 * which parses the JSON and calls parse_manifest. parse_manifest runs its checks in a fixed order
 * and stops at the first failure with a short reason text. The only shared state is the loopback
 * switch, which is read by both address checks.
 */
#include "update/manifest.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>

#include "forensic/forensic_log.hpp"
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "util/panic.hpp"
#include "util/text.hpp"

namespace sorvane::update {
namespace {

using util::Json;

// Set only through allow_loopback_http_for_tests. It is atomic so that a manifest parsed on a
// worker thread reads a value set on another thread without a data race.
std::atomic<bool> g_loopback_http_allowed{false};

// A string of only whitespace counts as blank because it is trimmed before the emptiness test. A
// value that is not a string is never non-blank.
bool non_blank(const Json& v) {
  return v.is_string() && !util::trim_unicode(v.get_ref<const std::string&>()).empty();
}

// Points into `obj` rather than copying, so the pointer lives only as long as `obj` is unchanged.
// A non-object gives nullptr, so any array element can be passed without checking its type first.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Uppercase digits are refused: 64 characters with an 'A' among them fail.
bool is_lower_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A whole number written without fraction, exponent or sign: nlohmann keeps those as unsigned
// integers (a fraction or an exponent makes a float, a sign an integer).
bool whole_at_least_1(const Json& v) { return v.is_number_unsigned() && v.get<std::uint64_t>() >= 1; }

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool is_loopback_http(std::string_view url) {
  std::string lower = util::ascii_lower(url);
  for (std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]", "https://127.0.0.1",
                                "https://localhost", "https://[::1]"}) {
    if (util::starts_with(lower, host)) {
      std::string_view rest = std::string_view(lower).substr(host.size());
      if (rest.empty() || rest.front() == ':' || rest.front() == '/') return true;
    }
  }
  return false;
}

using Reason = util::Result<UpdateManifest, std::string>;

Reason fail(std::string reason) { return Reason::err(std::move(reason)); }

}  // namespace

std::string AppVersion::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

std::optional<AppVersion> parse_version(std::string_view text) {
  std::uint32_t parts[3] = {0, 0, 0};
  std::size_t index = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    // When no dot follows, substr with npos takes the rest of the text as the last part.
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (index >= 3 || part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    parts[index++] = static_cast<std::uint32_t>(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (index != 3) return std::nullopt;
  return AppVersion{parts[0], parts[1], parts[2]};
}

bool is_http_url(std::string_view text) {
  std::string lower = util::ascii_lower(text);
  return (util::starts_with(lower, "http://") && lower.size() > 7) ||
         (util::starts_with(lower, "https://") && lower.size() > 8);
}

std::optional<std::string> manifest_str_field(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One bad platform or artifact rejects the whole manifest. generated_at is optional: when it is
// absent or not a string it becomes empty.
util::Result<UpdateManifest, std::string> parse_manifest(const Json& value) {
  if (!value.is_object()) return fail("not_an_object");
  const Json* version = member(value, "manifest_version");
  // "1" (a string), 1.0 (a float) and 2 all fail here; only the unsigned whole number 1 passes.
  if (!version || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1) {
    return fail("unsupported_manifest_version");
  }
  UpdateManifest manifest;
  manifest.generated_at = manifest_str_field(value, "generated_at").value_or("");
  const Json* platforms = member(value, "platforms");
  if (!platforms || !platforms->is_object()) return fail("missing_platforms");
  if (platforms->empty()) return fail("empty_platforms");

  // nlohmann keeps object members ordered by key, byte by byte: the ascending key order.
  for (const auto& [key, entry] : platforms->items()) {
    ManifestPlatform platform;
    auto v = manifest_str_field(entry, "version");
    // A missing version and a version that is not a string both end as bad_version.
    auto parsed = v ? parse_version(*v) : std::nullopt;
    if (!parsed) return fail("bad_version:" + key);
    platform.version = *parsed;

    const Json* notes = member(entry, "notes_url");
    // An explicit null counts as absent. Any other value must be a string that passes is_http_url.
    if (notes && !notes->is_null()) {
      if (!notes->is_string() || !is_http_url(notes->get_ref<const std::string&>())) {
        return fail("bad_notes_url:" + key);
      }
      platform.notes_url = notes->get<std::string>();
    }

    const Json* artifacts = member(entry, "artifacts");
    // A missing member, a non-array and an empty array all give empty_artifacts.
    if (!artifacts || !artifacts->is_array() || artifacts->empty()) return fail("empty_artifacts:" + key);
    for (const Json& a : *artifacts) {
      UpdateArtifact artifact;
      const Json* kind = member(a, "kind");
      if (!kind || !non_blank(*kind)) return fail("bad_kind:" + key);
      artifact.kind = kind->get<std::string>();

      const Json* locale = member(a, "locale");
      // null counts as absent, but an empty string is kept as an empty locale.
      if (locale && !locale->is_null()) {
        if (!locale->is_string()) return fail("bad_locale:" + key);
        artifact.locale = locale->get<std::string>();
      }

      const Json* filename = member(a, "filename");
      if (!filename || !non_blank(*filename)) return fail("bad_filename:" + key);
      artifact.filename = filename->get<std::string>();
      const std::string& name = artifact.filename;
      // A control character (NUL included) would cut the path short or fool a log reader.
      bool control = std::any_of(name.begin(), name.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
      });
      // Any ".." is refused, not only a whole path part, so "setup..deb" fails too.
      if (control || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
          name.find("..") != std::string::npos) {
        return fail("unsafe_filename:" + key);
      }

      auto sha = manifest_str_field(a, "sha256");
      // From here on, failure texts name both the platform key and the file name.
      if (!sha || !is_lower_hex64(*sha)) return fail(fmt::format("bad_sha256:{}:{}", key, name));
      artifact.sha256 = *sha;

      // The package is run after the download: its address must be one the program trusts.
      auto url = manifest_str_field(a, "url");
      // Plain http passes is_http_url but fails is_allowed_artifact_url, unless the loopback
      // switch is on and the host is loopback.
      if (!url || !is_http_url(*url) || !is_allowed_artifact_url(*url)) {
        return fail(fmt::format("bad_url:{}:{}", key, name));
      }
      artifact.url = *url;

      const Json* size = member(a, "size");
      // Zero, a fraction such as 1.5 and a negative number all fail.
      if (!size || !whole_at_least_1(*size)) return fail(fmt::format("bad_size:{}:{}", key, name));
      artifact.size = size->get<std::uint64_t>();
      platform.artifacts.push_back(std::move(artifact));
    }
    manifest.platforms.emplace(key, std::move(platform));
  }
  return Reason::ok(std::move(manifest));
}

// A body is read only for 200 and 503. A 503 body may supply a "detail" string; an unparseable 503
// body still gives service_unavailable, just without detail. Every other status, 3xx and 500
// included, becomes unexpected_status carrying the number.
util::Result<UpdateManifest, UpdateError> check_manifest_response(std::uint16_t status,
                                                                  std::string_view body) {
  using R = util::Result<UpdateManifest, UpdateError>;
  using C = UpdateErrorCode;
  if (status == 200) {
    auto json = util::parse_json(body);
    if (json.is_err()) return R::err(UpdateError::with_text(C::manifest_unusable, "not_json"));
    auto manifest = parse_manifest(json.value());
    if (manifest.is_err()) return R::err(UpdateError::with_text(C::manifest_unusable, manifest.error()));
    return R::ok(std::move(manifest).value());
  }
  if (status == 404) return R::err(UpdateError::plain(C::no_manifest_on_server));
  if (status == 503) {
    auto json = util::parse_json(body);
    std::optional<std::string> detail;
    if (json.is_ok()) detail = manifest_str_field(json.value(), "detail");
    return R::err(UpdateError::service_unavailable(std::move(detail)));
  }
  return R::err(UpdateError::with_status(C::unexpected_status, status));
}

// The size check comes before any status handling. The getter reads at most kManifestMaxBytes + 1
// bytes, so a body of exactly 524288 bytes passes and one byte more is "too_large", whatever the
// status.
util::Result<UpdateManifest, UpdateError> fetch_manifest_blocking(const std::string& url,
                                                                  const ManifestGet& get) {
  using R = util::Result<UpdateManifest, UpdateError>;
  auto answer = get(url);
  if (answer.is_err()) return R::err(answer.error());
  if (answer.value().body.size() > kManifestMaxBytes) {
    return R::err(UpdateError::with_text(UpdateErrorCode::manifest_unusable, "too_large"));
  }
  return check_manifest_response(answer.value().status, answer.value().body);
}

util::Result<UpdateManifest, UpdateError> fetch_manifest(std::string_view base, const ManifestGet& get) {
  using R = util::Result<UpdateManifest, UpdateError>;
  const std::string url = strip_trailing_slashes(base) + "/api/updates/latest";
  std::optional<R> outcome;
  try {
    // The lambda writes `outcome` and reads `url` by reference, so the join must finish before
    // either leaves scope or `outcome` is read.
    std::thread worker([&] {
      try {
        outcome.emplace(fetch_manifest_blocking(url, get));
      } catch (...) {
        // The request ended without an answer: logged as a panic, answered as a panicked worker.
        util::report_panic(util::current_panic_info());
      }
    });
    worker.join();
  } catch (const std::system_error&) {
    outcome.emplace(R::err(UpdateError::with_text(UpdateErrorCode::unreachable, "worker_not_started")));
  }
  // After a successful join, `outcome` is empty only when the worker threw before emplacing.
  if (!outcome) outcome.emplace(R::err(UpdateError::with_text(UpdateErrorCode::unreachable, "worker_panicked")));
  // Texts from the server (platform keys, file names, a 503 detail) are escaped and capped here.
  if (outcome->is_ok()) {
    // Only the platform count is logged on success, so no server text reaches this line.
    forensic::forensic_tagged("update", fmt::format("manifest ok — {} platform(s)",
                                                    outcome->value().platforms.size()));
  } else {
    forensic::forensic_tagged(
        "update", fmt::format("manifest check → {}", log_safe(display_update_error(outcome->error()))));
  }
  return std::move(*outcome);
}

std::string_view update_origin() { return SORVANE_UPDATE_ORIGIN; }

void allow_loopback_http_for_tests(bool allowed) { g_loopback_http_allowed = allowed; }

bool is_allowed_update_base(std::string_view base) {
  std::string wanted = util::ascii_lower(strip_trailing_slashes(update_origin()));
  std::string given = util::ascii_lower(strip_trailing_slashes(base));
  if (given == wanted) return true;
  if (auto dev = development_update_origin(); dev && given == *dev) return true;
  return g_loopback_http_allowed && is_loopback_http(given);
}

bool is_allowed_artifact_url(std::string_view url) {
  std::string lower = util::ascii_lower(url);
  if (util::starts_with(lower, "https://") && lower.size() > 8) return true;
  return g_loopback_http_allowed && is_loopback_http(lower);
}

// Both counts use the utf8_lossy form, so invalid bytes count as replacement characters. The 200
// cap counts scalars before escaping, so the escaped output can be longer than 200.
std::string log_safe(std::string_view text) {
  constexpr std::size_t kCap = 200;
  std::string kept = util::take_scalars(util::utf8_lossy(text), kCap);
  bool cut = util::count_scalars(kept) < util::count_scalars(util::utf8_lossy(text));
  std::string q = util::quoted(kept);
  // Removes the first and last characters, the quotes that util::quoted put around the text.
  std::string out = q.substr(1, q.size() - 2);  // the escapes without the surrounding quotes
  if (cut) out += "…";
  return out;
}

}  // namespace sorvane::update
