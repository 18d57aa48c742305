/*
 * Builds the update commands' answers from the shared UpdateSession. update_snapshot locks the
 * session, re-reads the preferences file and copies the plan, failure, verified package, download
 * progress and pending record into an UpdateState. Its to_json writes every key, with absent ones
 * as null. update_set_auto_check and update_dismiss_pending change the preferences or the session,
 * release the lock, then take a fresh snapshot. emit_download_progress throttles progress events
 * against the caller's own time point.
 */
#include "update/state.hpp"

#include <fmt/format.h>

#include "forensic/app_dirs.hpp"
#include "forensic/forensic_log.hpp"
#include "shell/ui_text.hpp"
#include "update/manifest.hpp"
#include "update/prefs.hpp"
#include "update/profile.hpp"
#include "util/io_kind.hpp"
#include "util/text.hpp"

namespace sorvane::update {

namespace fs = std::filesystem;
using util::OrderedJson;

namespace {

// An absent value becomes JSON null rather than a missing key.
OrderedJson text_or_null(const std::optional<std::string>& s) {
  return s ? OrderedJson(*s) : OrderedJson(nullptr);
}

void log_update(const std::string& message) { forensic::forensic_tagged("update", message); }

}  // namespace

// The fallback after the switch covers a kind holding a value outside the three enumerators.
const char* PlanError::wire() const {
  switch (kind) {
    case Kind::unknown_form: return "unknown_form";
    case Kind::unsupported_platform: return "unsupported_platform";
    case Kind::no_fetchable_kind: return "no_fetchable_kind";
  }
  return "unknown_form";
}

std::string PlanError::debug() const {
  switch (kind) {
    case Kind::unknown_form: return "UnknownForm";
    case Kind::unsupported_platform: return "UnsupportedPlatform";
    case Kind::no_fetchable_kind: {
      std::vector<std::string> quoted;
      for (const auto& k : offered) quoted.push_back("\"" + k + "\"");
      // "{{" and "}}" are fmt's escaped braces, so offered {a, b} logs as NoFetchableKind {
      // offered: ["a", "b"] }.
      return fmt::format("NoFetchableKind {{ offered: [{}] }}", fmt::join(quoted, ", "));
    }
  }
  return "UnknownForm";
}

const char* plan_wire(const UpdatePlan& plan) {
  // The index follows the order of UpdatePlan's alternatives, so reordering that variant silently
  // changes these names.
  switch (plan.index()) {
    case 0: return "not_checked";
    case 1: return "up_to_date";
    case 2: return "available";
    default: return "manual_only";
  }
}

// Each lambda calls its source anew on every use, so the form, executable path and locale are read
// fresh each time, while clock and ca_file are fixed here.
UpdateEnv UpdateEnv::real() {
  UpdateEnv env;
  env.app_dir = [] { return forensic::local_app_dir(); };
  env.form = [] { return install_form(); };
  env.exe_path = [] { return current_exe_path(); };
  env.locale_tag = [] { return std::string(shell::locale_tag(shell::current_ui_locale())); };
  env.clock = platform::system_clock();
  env.ca_file = development_update_ca_file();
  return env;
}

UpdateSession::UpdateSession(UpdateEnv env, std::optional<UpdatePending> pending)
    : env_(std::move(env)) {
  fields_.pending = std::move(pending);
}

// A poisoned guard is taken over instead of failing, so lock() always hands back the fields.
UpdateSession::Locked UpdateSession::lock() {
  auto guard = mu_.lock();
  if (guard.was_poisoned()) guard.take_over();
  return Locked{std::move(guard), fields_};
}

std::shared_ptr<UpdateSession> new_update_session(std::optional<UpdatePending> pending,
                                                  UpdateEnv env) {
  return std::make_shared<UpdateSession>(std::move(env), std::move(pending));
}

OrderedJson UpdateState::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["current_version"] = current_version;
  j["form"] = form;
  j["auto_check"] = auto_check;
  j["last_success_check"] = text_or_null(last_success_check);
  j["checking"] = checking;
  j["plan"] = text_or_null(plan);
  j["latest"] = text_or_null(latest);
  j["notes_url"] = text_or_null(notes_url);
  j["manual_reason"] = text_or_null(manual_reason);
  j["failure"] = failure ? failure->to_json() : OrderedJson(nullptr);
  OrderedJson download = OrderedJson::object();
  download["active"] = this->download.active;
  download["received"] = this->download.received;
  download["total"] = this->download.total;
  j["download"] = std::move(download);
  j["verified_filename"] = text_or_null(verified_filename);
  j["verified_sha256"] = text_or_null(verified_sha256);
  j["verified_size"] = verified_size ? OrderedJson(*verified_size) : OrderedJson(nullptr);
  j["can_swap_in_place"] = can_swap_in_place ? OrderedJson(*can_swap_in_place) : OrderedJson(nullptr);
  j["pending"] = pending ? pending->to_json() : OrderedJson(nullptr);
  return j;
}

// auto_check and last_success_check come from the preferences file on every snapshot, not from the
// session fields.
UpdateState update_snapshot(UpdateSession& session) {
  auto s = session.lock();
  UpdateState out;
  out.current_version = std::string(kRunningVersion);
  UpdatePrefs prefs = read_update_prefs(session.env().app_dir());
  out.form = session.env().form().wire();
  out.auto_check = prefs.auto_check;
  out.last_success_check = prefs.last_success_check;
  if (s->plan) {
    out.plan = plan_wire(*s->plan);
    // Only PlanAvailable and PlanManualOnly carry a latest version and notes; NotChecked and
    // UpToDate leave them null.
    if (const auto* a = std::get_if<PlanAvailable>(&*s->plan)) {
      out.latest = a->latest.text();
      out.notes_url = a->notes_url;
    } else if (const auto* m = std::get_if<PlanManualOnly>(&*s->plan)) {
      out.latest = m->latest.text();
      out.notes_url = m->notes_url;
      out.manual_reason = m->reason.wire();
    }
  }
  if (s->failure) out.failure = failure_record(*s->failure);
  if (s->verified) {
    fs::path name = s->verified->path.filename();
    // An empty file name leaves verified_filename null; a name that is not UTF-8 is converted
    // lossily.
    if (!name.empty()) out.verified_filename = util::utf8_lossy(name.string());
    out.verified_sha256 = s->verified->sha256;
    out.verified_size = s->verified->size;
  }
  out.checking = s->checking;
  out.download = s->download;
  out.can_swap_in_place = s->can_swap_in_place;
  out.pending = s->pending;
  return out;
}

UpdateState update_state(UpdateSession& session) {
  UpdateState snapshot = update_snapshot(session);
  // The snapshot's lock has already been released here, so the executable lookup and the log run
  // outside the session lock.
  auto exe = session.env().exe_path();
  log_update(fmt::format("state → form={} exe={}", snapshot.form,
                         exe ? exe->string() : std::string("(unreadable)")));
  return snapshot;
}

UpdateState update_set_auto_check(UpdateSession& session, bool enabled) {
  {
    // Held so that a finishing check's rewrite of the same file cannot drop this change.
    auto s = session.lock();
    fs::path folder = session.env().app_dir();
    // A read-modify-write of the whole preferences file, which is why the lock is held around it.
    UpdatePrefs prefs = read_update_prefs(folder);
    prefs.auto_check = enabled;
    auto written = write_update_prefs(folder, prefs);
    // A failed write is only logged. The snapshot below re-reads the file, so the answer then
    // still shows the previous auto_check.
    if (written.is_err()) {
      log_update(fmt::format("could not persist auto_check: {}", util::io_kind_text(written.error())));
    }
  }
  return update_snapshot(session);
}

UpdateState update_dismiss_pending(UpdateSession& session) {
  // The temporary lock ends with this statement, before update_snapshot takes the lock again.
  session.lock()->pending.reset();
  return update_snapshot(session);
}

void emit_download_progress(std::chrono::steady_clock::time_point& last, platform::Clock& clock,
                            const EmitToPages& emit, std::uint64_t received, std::uint64_t total) {
  auto now = clock.now();
  // With last at 0 ms, a call at 100 ms is dropped and one at 130 ms emits and moves last to 130
  // ms.
  if (now - last < std::chrono::milliseconds(120)) return;
  last = now;
  util::OrderedJson payload = {{"progress", {{"received", received}, {"total", total}}}};
  // An absent emitter sends nothing, and anything thrown by the emitter is swallowed so the
  // download continues.
  try {
    if (emit) emit("update:state", payload);
  } catch (...) {
    // A progress event that cannot be delivered is dropped; the next one may get through.
  }
}

}  // namespace sorvane::update
