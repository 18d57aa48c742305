/*
 * Turns a SwapJob into pretty, key-ordered JSON text and back again. Reading accepts a job only
 * when all eight string keys are present and swap_job_is_confined holds. read_swap_job takes the
 * file's bytes from read_record and hands them to parse_swap_job, so both entry points refuse the
 * same jobs.
 */
#include "update/swap_job.hpp"

#include "update/prefs.hpp"
#include "util/json.hpp"

namespace sorvane::update {

namespace fs = std::filesystem;

util::Result<std::string, std::string> serialize_swap_job(const SwapJob& job) {
  using R = util::Result<std::string, std::string>;
  // OrderedJson keeps keys in insertion order, so the text lists the members in SwapJob's field
  // order rather than sorted.
  util::OrderedJson j = util::OrderedJson::object();
  j["install_dir"] = job.install_dir.string();
  j["staged_root"] = job.staged_root.string();
  j["backup_dir"] = job.backup_dir.string();
  j["staging_dir"] = job.staging_dir.string();
  j["wait_exe"] = job.wait_exe.string();
  j["relaunch_exe"] = job.relaunch_exe.string();
  j["from"] = job.from;
  j["to"] = job.to;
  // nlohmann's dump throws a type error when a string holds bytes that are not valid UTF-8. That
  // is the only failure this function reports.
  try {
    return R::ok(j.dump(2));
  } catch (const util::OrderedJson::exception&) {
    return R::err("path contains invalid UTF-8 characters");
  }
}

namespace {

// Absolute, with a last component, and already in its lexical normal form (no ".", "..",
// doubled or trailing separators).
bool plain_absolute(const fs::path& p) {
  return p.is_absolute() && p.has_filename() && p.lexically_normal() == p;
}

// Example: with install_dir /opt/app, the path /opt/.sorvane-backup-2 passes for kBackupPrefix.
// /opt/.sorvane-backup- fails because the name must be longer than the prefix, and
// /srv/.sorvane-backup-2 fails because its parent differs.
bool named_beside(const fs::path& p, const fs::path& dir, std::string_view prefix) {
  std::string name = p.filename().string();
  return p.parent_path() == dir.parent_path() && name.size() > prefix.size() &&
         name.starts_with(prefix);
}

}  // namespace

bool swap_job_is_confined(const SwapJob& job) {
  // Every path must pass plain_absolute before any parent comparison, because the parent_path
  // equalities below compare lexically and would otherwise be fooled by ".." or trailing
  // separators.
  for (const fs::path* p : {&job.install_dir, &job.staged_root, &job.backup_dir, &job.staging_dir,
                            &job.wait_exe, &job.relaunch_exe}) {
    if (!plain_absolute(*p)) return false;
  }
  if (job.install_dir.parent_path() == job.install_dir) return false;
  return named_beside(job.backup_dir, job.install_dir, kBackupPrefix) &&
         named_beside(job.staging_dir, job.install_dir, kStagingPrefix) &&
         job.staged_root.parent_path() == job.staging_dir &&
         job.wait_exe.parent_path() == job.install_dir &&
         job.relaunch_exe.parent_path() == job.install_dir;
}

std::optional<SwapJob> parse_swap_job(std::string_view text) {
  auto parsed = util::parse_json(text);
  if (parsed.is_err() || !parsed.value().is_object()) return std::nullopt;
  const util::Json& j = parsed.value();
  SwapJob job;
  // The strings are collected first because each loop pair must have the same type, std::string*.
  // The paths are built from them afterwards.
  std::string install_dir, staged_root, backup_dir, staging_dir, wait_exe, relaunch_exe;
  for (auto [key, slot] : {std::pair{"install_dir", &install_dir}, std::pair{"staged_root", &staged_root},
                           std::pair{"backup_dir", &backup_dir}, std::pair{"staging_dir", &staging_dir},
                           std::pair{"wait_exe", &wait_exe}, std::pair{"relaunch_exe", &relaunch_exe},
                           std::pair{"from", &job.from}, std::pair{"to", &job.to}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
  }
  job.install_dir = install_dir;
  job.staged_root = staged_root;
  job.backup_dir = backup_dir;
  job.staging_dir = staging_dir;
  job.wait_exe = wait_exe;
  job.relaunch_exe = relaunch_exe;
  // Confinement is checked only after every field is filled, since it compares the paths with one
  // another.
  if (!swap_job_is_confined(job)) return std::nullopt;
  return job;
}

std::optional<SwapJob> read_swap_job(const fs::path& path) {
  auto bytes = read_record(path);
  if (!bytes) return std::nullopt;
  return parse_swap_job(*bytes);
}

}  // namespace sorvane::update
