// Self-update's in-memory state: the one managed `UpdateSession` (behind one mutex) and the
// snapshot `UpdateState` every update command answers; the bodies of `update_state`,
// `update_set_auto_check` and `update_dismiss_pending`; and the throttled progress events.
// Any thread; the session's lock is taken before the forensic log's, never the other way round,
// and is never held across a network request or an emit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/clock.hpp"
#include "update/breadcrumb.hpp"
#include "update/failure.hpp"
#include "update/install_form.hpp"
#include "update/manifest.hpp"
#include "util/json.hpp"
#include "util/poison_mutex.hpp"

namespace sorvane::update {

struct PlanError {
  enum class Kind { unknown_form, unsupported_platform, no_fetchable_kind };
  Kind kind = Kind::unknown_form;
  std::vector<std::string> offered;  // no_fetchable_kind: the sorted distinct kinds offered
  const char* wire() const;
  std::string debug() const;  // the log form: UnknownForm, NoFetchableKind { offered: [...] }
  friend bool operator==(const PlanError&, const PlanError&) = default;
};

struct PlanNotChecked {
  friend bool operator==(const PlanNotChecked&, const PlanNotChecked&) = default;
};
struct PlanUpToDate {
  AppVersion current;
  friend bool operator==(const PlanUpToDate&, const PlanUpToDate&) = default;
};
struct PlanAvailable {
  UpdateArtifact artifact;
  std::optional<std::string> notes_url;
  InstallForm target;
  AppVersion current;
  AppVersion latest;
  friend bool operator==(const PlanAvailable&, const PlanAvailable&) = default;
};
struct PlanManualOnly {
  std::optional<std::string> notes_url;
  PlanError reason;
  InstallForm form;
  AppVersion current;
  AppVersion latest;
  friend bool operator==(const PlanManualOnly&, const PlanManualOnly&) = default;
};
using UpdatePlan = std::variant<PlanNotChecked, PlanUpToDate, PlanAvailable, PlanManualOnly>;
const char* plan_wire(const UpdatePlan& plan);

struct DownloadProgress {
  bool active = false;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};

struct VerifiedPackage {
  std::filesystem::path path;
  std::string kind;
  std::string sha256;
  std::uint64_t size = 0;
};

// Where the session looks for what it does not hold: the preferences' folder and the install
// form. `setup` uses the real ones; tests point them elsewhere.
struct UpdateEnv {
  std::function<std::filesystem::path()> app_dir;
  std::function<InstallForm()> form;
  std::function<std::optional<std::filesystem::path>()> exe_path;
  // The UI locale's tag ("en", "zh-CN", ...), read once per check.
  std::function<std::string()> locale_tag;
  // The requests: the manifest's and the package's time limits, and a certificate authority that
  // replaces the system's (tests with a certificate of their own).
  std::chrono::milliseconds manifest_timeout{10000};
  std::chrono::milliseconds download_timeout{600000};
  std::optional<std::filesystem::path> ca_file;
  // The pace of the download's progress events.
  std::shared_ptr<platform::Clock> clock;
  static UpdateEnv real();
};

// The fields every update command reads and writes, under `mu`.
struct UpdateFields {
  bool checking = false;
  std::optional<UpdatePlan> plan;
  std::optional<UpdateError> failure;
  DownloadProgress download;
  std::optional<VerifiedPackage> verified;
  std::optional<bool> can_swap_in_place;
  std::optional<UpdatePending> pending;
};

class UpdateSession {
 public:
  UpdateSession(UpdateEnv env, std::optional<UpdatePending> pending);
  // A holder that threw leaves the fields as they were; later holders use them all the same.
  struct Locked {
    util::PoisonableMutex::Guard guard;
    UpdateFields& fields;
    UpdateFields* operator->() { return &fields; }
  };
  Locked lock();
  const UpdateEnv& env() const { return env_; }

 private:
  UpdateEnv env_;
  util::PoisonableMutex mu_;
  UpdateFields fields_;
};

struct UpdateState {
  std::string current_version;
  std::string form;
  bool auto_check = true;
  std::optional<std::string> last_success_check;
  bool checking = false;
  std::optional<std::string> plan;
  std::optional<std::string> latest;
  std::optional<std::string> notes_url;
  std::optional<std::string> manual_reason;
  std::optional<UpdateFailure> failure;
  DownloadProgress download;
  std::optional<std::string> verified_filename;
  std::optional<std::string> verified_sha256;
  std::optional<std::uint64_t> verified_size;
  std::optional<bool> can_swap_in_place;
  std::optional<UpdatePending> pending;
  util::OrderedJson to_json() const;  // the 16 keys in their order, every one present
};

std::shared_ptr<UpdateSession> new_update_session(std::optional<UpdatePending> pending,
                                                  UpdateEnv env = UpdateEnv::real());

UpdateState update_snapshot(UpdateSession& session);

// Command bodies. None fails: each answers the snapshot.
UpdateState update_state(UpdateSession& session);
UpdateState update_set_auto_check(UpdateSession& session, bool enabled);
UpdateState update_dismiss_pending(UpdateSession& session);

// One "update:state" progress payload at most every 120 ms: `last` is the caller's point in time
// (set to the download's start), read and advanced here; `emit` delivers the payload to the pages
// and its failure is ignored. Runs on the download's thread.
// The payload is ordered: a snapshot keeps its keys in the order every answer has them.
using EmitToPages = std::function<void(const std::string& event, const util::OrderedJson& payload)>;
void emit_download_progress(std::chrono::steady_clock::time_point& last, platform::Clock& clock,
                            const EmitToPages& emit, std::uint64_t received, std::uint64_t total);

}  // namespace sorvane::update
