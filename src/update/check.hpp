// The update check: the planner (which build, which package, or why only by hand), the preflight
// probe beside a portable installation, the manifest request over the HTTP client, and the body
// of `update_check`. The planner is pure; the body runs on a worker that may block and makes its
// request on a thread of its own with no lock held.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/failure.hpp"
#include "update/install_form.hpp"
#include "update/manifest.hpp"
#include "update/profile.hpp"
#include "update/state.hpp"
#include "util/result.hpp"

namespace sorvane::update {

// The artifact kinds a form installs from, most wanted first: the system package for an
// installed copy, the archive for a portable one; none for the other forms.
std::vector<std::string> wanted_kinds(const InstallForm& form);

// The first artifact of a wanted kind, in the order of the kinds: per kind, an exact locale, then
// the same language (ASCII case ignored), then one without locale, then any.
std::optional<UpdateArtifact> pick_artifact(const ManifestPlatform& platform,
                                            const std::vector<std::string>& wanted,
                                            std::string_view locale_tag);
// The distinct kinds the platform offers, sorted by their bytes.
std::vector<std::string> offered_kinds(const ManifestPlatform& platform);
// The platform keys in the manifest's (ascending) order.
std::vector<std::string> platform_keys(const UpdateManifest& manifest);

util::Result<UpdatePlan, UpdateError> plan_update(const UpdateManifest& manifest, const InstallForm& form,
                                                  std::string_view locale_tag,
                                                  std::string_view own_version = kRunningVersion);
// A development build answers "not_checked" without a request.
util::Result<UpdatePlan, UpdateError> fetch_and_plan(std::string_view base, const InstallForm& form,
                                                     std::string_view locale_tag, const ManifestGet& get);

// The manifest request over the HTTP client: GET with "cache-control: no-cache", redirects
// followed over https, the body read up to kManifestMaxBytes + 1 bytes.
ManifestGet http_manifest_get(std::chrono::milliseconds timeout,
                              std::optional<std::filesystem::path> ca_file);

// The body of `update_check`: the check against `base`, which must name the update origin the
// program trusts (else the failure `unreachable` "untrusted_origin"); the plan or the failure is
// stored and the snapshot answered. Never fails.
UpdateState update_check_blocking(UpdateSession& session, std::string_view base);

}  // namespace sorvane::update
