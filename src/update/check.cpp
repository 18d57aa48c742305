/*
 * Turns the update manifest into a plan and runs the update check against a session.
 * `fetch_and_plan` gets the manifest through a `ManifestGet` and hands it to `plan_update`, which
 * compares the platform's version with the running one and picks a package by kind and then by
 * locale. `update_check_blocking` wraps this between two separate holds of the session lock, the
 * first marking the check as running and the second storing the plan or the failure, so the
 * request itself runs with no lock held. A successful real check also stamps the preferences and,
 * for a portable copy with an update on offer, probes whether the program's folder can be swapped
 * in place.
 */
#include "update/check.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "net/http_client.hpp"
#include "update/preflight.hpp"
#include "update/prefs.hpp"
#include "util/io_kind.hpp"
#include "util/text.hpp"

namespace sorvane::update {

namespace fs = std::filesystem;
using util::Err;
using util::Ok;

namespace {

using PlanResult = util::Result<UpdatePlan, UpdateError>;

void log_update(const std::string& message) { forensic::forensic_tagged("update", message); }

// The text before the first "_" or "-", or all of it when neither occurs: "pt_BR" gives "pt", "en"
// gives "en".
std::string_view language_part(std::string_view text) {
  std::size_t cut = text.find_first_of("_-");
  return cut == std::string_view::npos ? text : text.substr(0, cut);
}

// Only timeout, connect, decode and redirect get their own word; every other kind is "transport".
std::string transport_word(const net::HttpError& e) {
  switch (e.kind) {
    case net::HttpErrorKind::Timeout: return "timeout";
    case net::HttpErrorKind::Connect: return "connect";
    case net::HttpErrorKind::Decode: return "decode";
    case net::HttpErrorKind::Redirect: return "redirect";
    default: return "transport";
  }
}

// The kind text of a failure while the body was being read.
std::string body_read_kind(const net::HttpError& e) {
  // A timeout reads as the ETIMEDOUT kind, a body cut short as unexpected end of file, anything
  // else as other.
  if (e.kind == net::HttpErrorKind::Timeout) return util::io_kind_text(ETIMEDOUT);
  if (e.ended_early) return util::kIoUnexpectedEof;
  return util::kIoOther;
}

}  // namespace

// The dev, unknown and unsupported forms get an empty list, so `pick_artifact` would find nothing
// for them.
std::vector<std::string> wanted_kinds(const InstallForm& form) {
  switch (form.kind) {
    case InstallForm::Kind::msi: return {std::string(kInstalledKind)};
    case InstallForm::Kind::portable: return {std::string(kPortableKind)};
    default: return {};
  }
}

std::optional<UpdateArtifact> pick_artifact(const ManifestPlatform& platform,
                                            const std::vector<std::string>& wanted,
                                            std::string_view locale_tag) {
  const std::string_view tag_lang = language_part(locale_tag);
  // Pass 0 compares the locale byte for byte, pass 1 compares only the language, pass 2 takes
  // artifacts with no locale, and pass 3 takes any artifact. For the tag "de-AT", pass 0 matches
  // "de-AT", while "DE_de" first matches in pass 1.
  auto passes = [&](const UpdateArtifact& a, int pass) {
    switch (pass) {
      case 0: return a.locale && *a.locale == locale_tag;
      case 1: {
        if (!a.locale) return false;
        std::string_view lang = language_part(*a.locale);
        return lang.size() == tag_lang.size() && util::ascii_lower(lang) == util::ascii_lower(tag_lang);
      }
      case 2: return !a.locale.has_value();
      default: return true;
    }
  };
  // Kind is the outer loop, so a more wanted kind with any locale beats a less wanted kind with
  // the exact locale. Within one pass, the manifest's order decides.
  for (const auto& kind : wanted) {
    for (int pass = 0; pass < 4; ++pass) {
      for (const auto& a : platform.artifacts) {
        if (a.kind == kind && passes(a, pass)) return a;
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> offered_kinds(const ManifestPlatform& platform) {
  // The set drops duplicates and sorts the kinds.
  std::set<std::string> kinds;
  for (const auto& a : platform.artifacts) kinds.insert(a.kind);
  return {kinds.begin(), kinds.end()};
}

std::vector<std::string> platform_keys(const UpdateManifest& manifest) {
  std::vector<std::string> keys;
  for (const auto& [key, platform] : manifest.platforms) keys.push_back(key);
  return keys;
}

PlanResult plan_update(const UpdateManifest& manifest, const InstallForm& form, std::string_view locale_tag,
                       std::string_view own_version) {
  using K = InstallForm::Kind;
  // A dev build answers before the version is parsed, so even an unreadable own version does not
  // fail it.
  if (form.kind == K::dev) return Ok(UpdatePlan{PlanNotChecked{}});
  auto current = parse_version(own_version);
  if (!current) {
    return Err(UpdateError::with_text(UpdateErrorCode::own_version_unreadable, std::string(own_version)));
  }
  auto it = manifest.platforms.find(std::string(kPlatformKey));
  if (it == manifest.platforms.end()) {
    return Err(UpdateError::no_build_for_platform(std::string(kPlatformKey), platform_keys(manifest)));
  }
  const ManifestPlatform& platform = it->second;
  // An equal or older manifest version counts as up to date, so a downgrade is never offered.
  if (!(platform.version > *current)) return Ok(UpdatePlan{PlanUpToDate{*current}});
  const AppVersion latest = platform.version;
  auto manual = [&](PlanError reason) {
    return Ok(UpdatePlan{PlanManualOnly{platform.notes_url, std::move(reason), form, *current, latest}});
  };
  // The unknown and unsupported forms still learn the latest version and notes, but only as a
  // manual plan with no artifact.
  if (form.kind == K::unknown) return manual(PlanError{PlanError::Kind::unknown_form, {}});
  if (form.kind == K::unsupported_platform) return manual(PlanError{PlanError::Kind::unsupported_platform, {}});
  if (auto artifact = pick_artifact(platform, wanted_kinds(form), locale_tag)) {
    return Ok(UpdatePlan{PlanAvailable{*artifact, platform.notes_url, form, *current, latest}});
  }
  // The kinds the server offered travel with the failure, so it can show what was there instead.
  return manual(PlanError{PlanError::Kind::no_fetchable_kind, offered_kinds(platform)});
}

PlanResult fetch_and_plan(std::string_view base, const InstallForm& form, std::string_view locale_tag,
                          const ManifestGet& get) {
  // Checked again here so that a dev build makes no request at all.
  if (form.kind == InstallForm::Kind::dev) return Ok(UpdatePlan{PlanNotChecked{}});
  auto manifest = fetch_manifest(base, get);
  if (manifest.is_err()) return Err(manifest.error());
  // `own_version` takes its default, the running version.
  return plan_update(manifest.value(), form, locale_tag);
}

ManifestGet http_manifest_get(std::chrono::milliseconds timeout, std::optional<fs::path> ca_file) {
  // Each call builds a fresh client from the captured timeout and certificate file.
  return [timeout, ca_file = std::move(ca_file)](const std::string& url) -> util::Result<ManifestAnswer, UpdateError> {
    using R = util::Result<ManifestAnswer, UpdateError>;
    net::HttpClientOptions o;
    o.total_timeout = timeout;
    o.reuse_connections = false;
    o.follow_redirects = true;
    o.ca_file = ca_file;
    auto client = net::HttpClient::create(o);
    if (client.is_err()) return R::err(UpdateError::with_text(UpdateErrorCode::unreachable, "transport"));
    ManifestAnswer answer;
    net::HttpStreamHandlers handlers;
    // Keeps at most kManifestMaxBytes + 1 bytes and stops once past the limit. With a limit of
    // 1000, a body of 990 and a piece of 50, room is 11, the body becomes 1001 and the handler
    // answers false. The extra byte tells an oversized manifest apart from one exactly at the
    // limit.
    handlers.on_data = [&](std::string_view piece) {
      std::size_t room = kManifestMaxBytes + 1 - answer.body.size();
      answer.body.append(piece.substr(0, room));
      return answer.body.size() <= kManifestMaxBytes;
    };
    auto got = client.value()->get_streamed(url, {{"cache-control", "no-cache"}}, handlers);
    if (got.is_err()) {
      const auto& e = got.error();
      // A failure after the body began gets the "body_read:" prefix; one before it gets the
      // transport word.
      if (e.in_body) {
        return R::err(UpdateError::with_text(UpdateErrorCode::unreachable, "body_read:" + body_read_kind(e)));
      }
      return R::err(UpdateError::with_text(UpdateErrorCode::unreachable, transport_word(e)));
    }
    // A non-2xx status is not refused here; it goes back in the answer with the body.
    answer.status = static_cast<std::uint16_t>(got.value().status);
    return R::ok(std::move(answer));
  };
}

UpdateState update_check_blocking(UpdateSession& session, std::string_view base) {
  {
    // The first hold marks the check as running and clears the last failure. It is released before
    // the request so that snapshots are not blocked meanwhile.
    auto s = session.lock();
    s->checking = true;
    s->failure.reset();
  }
  const UpdateEnv& env = session.env();
  const InstallForm form = env.form();
  // Falls back to "en" when the environment has no locale function.
  const std::string tag = env.locale_tag ? env.locale_tag() : std::string("en");
  PlanResult outcome = [&]() -> PlanResult {
    // A development build asks nobody; any other asks only the origin the program trusts.
    if (form.kind != InstallForm::Kind::dev && !is_allowed_update_base(base)) {
      log_update(fmt::format("check refused: {} is not the update service", log_safe(base)));
      return Err(UpdateError::with_text(UpdateErrorCode::unreachable, "untrusted_origin"));
    }
    return fetch_and_plan(base, form, tag, http_manifest_get(env.manifest_timeout, env.ca_file));
  }();
  {
    // `checking` is cleared on both paths. A failed check sets `failure` but leaves any earlier
    // plan in place.
    auto s = session.lock();
    s->checking = false;
    if (outcome.is_err()) {
      log_update(fmt::format("check failed — {}", log_safe(display_update_error(outcome.error()))));
      s->failure = outcome.error();
    } else {
      UpdatePlan plan = std::move(outcome).value();
      // Only a check that reached the manifest stamps `last_success_check`; `not_checked` leaves
      // the preferences untouched.
      if (!std::holds_alternative<PlanNotChecked>(plan)) {
        fs::path folder = env.app_dir();
        UpdatePrefs prefs = read_update_prefs(folder);
        prefs.last_success_check = utc_stamp();
        (void)write_update_prefs(folder, prefs);  // a lost stamp is not worth a line
      }
      // The probe runs only for a portable copy with a package on offer, against the executable's
      // folder or an empty path when that is unknown. Otherwise the stored answer is reset so that
      // an earlier result does not linger.
      if (form.kind == InstallForm::Kind::portable && std::holds_alternative<PlanAvailable>(plan)) {
        auto exe = env.exe_path();
        s->can_swap_in_place = preflight_probe(exe ? exe->parent_path() : fs::path()).is_ok();
      } else {
        s->can_swap_in_place.reset();
      }
      std::string suffix;
      if (const auto* a = std::get_if<PlanAvailable>(&plan)) {
        suffix = fmt::format(" latest={} artifact={}", a->latest.text(), log_safe(a->artifact.filename));
      } else if (const auto* m = std::get_if<PlanManualOnly>(&plan)) {
        // A copy, so the stored reason keeps the kinds exactly as the server sent them.
        PlanError shown = m->reason;  // the kinds come from the server: one short line each
        for (auto& kind : shown.offered) kind = log_safe(kind);
        suffix = fmt::format(" latest={} reason={}", m->latest.text(), shown.debug());
      }
      log_update(fmt::format("check → plan={} form={} locale={}{}", plan_wire(plan), form.wire(), tag, suffix));
      s->plan = std::move(plan);
    }
  }
  // The snapshot is taken after the second hold has ended.
  return update_snapshot(session);
}

}  // namespace sorvane::update
