/*
 * Plugs the adapter, shell, injection, timeline and session bodies into a router, and builds the
 * program's router. Each body reads its parameters from the `Call`, hands the work to the area
 * that owns it, and turns the outcome into an `Answer`: an error result becomes `Answer::error`,
 * and an empty optional becomes null. Bodies that take managed state depend on
 * `register_program_bodies` binding `Sessions` and `OfflineState`. Session bodies that wait on the
 * server wrap the wait in `run_blocking`.
 */
#include "bridge/program_bodies.hpp"

#include <fmt/format.h>

#include "bridge/events.hpp"
#include "bridge/task_runtime.hpp"
#include "focus/focus_diagnostic.hpp"
#include "inject/inject_text.hpp"
#include "focus/self_focus.hpp"
#include "forensic/forensic_log.hpp"
#include "platform/xdg_autostart.hpp"
#include "shell/autostart.hpp"
#include "shell/external_open.hpp"
#include "shell/instance.hpp"
#include "shell/offline.hpp"
#include "shell/ui_text.hpp"
#include "socket/local_reinject.hpp"
#include "socket/row_pictures.hpp"
#include "socket/session_commands.hpp"
#include "socket/sessions.hpp"

namespace sorvane::bridge {
namespace {

// The registered command lives in the facility's own entry when the facility is the XDG one.
shell::RunValueStore run_value_store(platform::Autostart* facility) {
  // Only the XDG facility exposes its entry. For any other facility the store reads no value, and
  // its open and write both fail with "no startup entry". The store captures the raw facility
  // pointer, so it is only good while that facility lives; each body below builds and uses it
  // within one call.
  auto* xdg = dynamic_cast<platform::XdgAutostart*>(facility);
  if (!xdg) {
    // One failing lambda serves both open and write, so the two report the same text.
    auto none = [] { return util::Status<std::string>(util::Err(std::string("no startup entry"))); };
    return shell::RunValueStore{[] { return std::optional<std::string>(); }, none,
                                [none](const std::string&) { return none(); }};
  }
  return shell::RunValueStore{[xdg] { return xdg->read_exec(); }, [xdg] { return xdg->open_for_write(); },
                              [xdg](const std::string& v) { return xdg->write_exec(v); }};
}

// The opener is looked up each time a target is opened, not when the function is made. A platform
// without one fails only at that moment, with the not-implemented text.
shell::ShellOpenFn shell_open_of(const platform::AppHandle& app) {
  return [app](const std::string& target) -> util::Status<std::string> {
    platform::ShellOpen* opener = app->shell_open();
    if (!opener) return util::Err(std::string("not implemented on this platform"));
    return opener->open(target);
  };
}

// An error result passes its text through unchanged; a success becomes a record built from the
// status JSON.
Answer autostart_answer(const util::Result<shell::AutostartStatus, std::string>& r) {
  if (r.is_err()) return Answer::error(r.error());
  return Answer::record(shell::autostart_status_json(r.value()));
}

// A missing facility is reported with the same localised read-failed text that a failed read would
// use, with the detail filled in.
Answer autostart_unavailable() {
  return Answer::error(shell::ui_text_current(shell::kTextAutostartReadFailed,
                                              {{"detail", "not implemented on this platform"}}));
}

}  // namespace

util::OrderedJson accessibility_status() {
  util::OrderedJson j = util::OrderedJson::object();
  j["supported"] = false;
  j["trusted"] = true;
  j["translocated"] = false;
  return j;
}

void register_adapter_bodies(Router& router) {
  // Reads the atomic `offline` flag at call time, with no other lock, and answers in the same
  // payload shape that `offline_set` uses.
  router.set_body("offline_state", [](Call& c) {
    return Answer::value(shell::offline_payload(c.state<shell::OfflineState>().offline.load()));
  });
  router.set_body("accessibility_status", [](Call&) { return Answer::record(accessibility_status()); });
  router.set_body("open_accessibility_settings",
                  [](Call&) { return Answer::error(std::string(kNoAccessibilityPermissionText)); });
}

void register_shell_bodies(Router& router, const shell::Neighbours& neighbours) {
  router.set_body("show_main", [](Call& c) {
    // Window work belongs to the main thread; the call does not wait for it.
    auto app = c.app();
    // Only posts the work to the main thread, so the page gets its null reply before the window is
    // shown, and a failure there never reaches the reply.
    app->run_on_main_thread([app] { shell::show_main(app); });
    return Answer::null();
  });
  router.set_body("open_external_url", [](Call& c) {
    auto r = shell::open_external_url(c.text("url"), shell_open_of(c.app()));
    return r.is_err() ? Answer::error(r.error()) : Answer::null();
  });
  router.set_body("open_log_directory", [](Call& c) {
    // Unlike `open_external_url`, which resolves null, this command resolves `true` on success.
    auto r = shell::open_log_directory(shell_open_of(c.app()));
    return r.is_err() ? Answer::error(r.error()) : Answer::value(true);
  });
  router.set_body("log_directory", [](Call&) {
    auto folder = shell::log_directory();
    // Null when no log directory can be found.
    return folder ? Answer::value(folder->string()) : Answer::null();
  });
  router.set_body("append_forensic", [](Call& c) {
    forensic::forensic_line(c.text("line"));
    return Answer::null();
  });
  router.set_body("ui_locale_set", [neighbours](Call& c) {
    // The emit hook holds only a weak reference. If the app is gone when the hook runs, the event
    // is skipped, and a failed emit is ignored.
    std::weak_ptr<platform::App> weak = c.app();
    shell::UiLocaleSetHooks hooks;
    hooks.clear_tray_state_cache = neighbours.clear_tray_state_cache;
    hooks.emit_locale_changed = [weak](const std::string& tag) {
      if (auto app = weak.lock()) (void)app->emit(events::kUiLocaleChanged, util::Json{{"locale", tag}});
    };
    auto r = shell::ui_locale_set(c.text("locale"), hooks);
    return r.is_err() ? Answer::error(r.error()) : Answer::null();
  });
  router.set_body("autostart_state", [](Call& c) {
    platform::Autostart* facility = c.app()->autostart();
    // The facility is checked before the store is built, because `run_value_store` and the
    // `*facility` dereference need a live one.
    if (!facility) return autostart_unavailable();
    return autostart_answer(shell::autostart_state(*facility, run_value_store(facility)));
  });
  router.set_body("autostart_set", [](Call& c) {
    platform::Autostart* facility = c.app()->autostart();
    if (!facility) return autostart_unavailable();
    return autostart_answer(shell::autostart_set(c.flag("enable"), *facility, run_value_store(facility)));
  });
  router.set_body("offline_set", [neighbours](Call& c) {
    return Answer::value(shell::offline_payload(shell::apply_offline(c.app(), c.flag("enable"), neighbours)));
  });
}

void register_injection_bodies(Router& router) {
  router.set_body("self_focus_report", [](Call& c) {
    std::optional<platform::WindowId> handle;
    // The handle stays empty when the label matches no window or the native handle cannot be read.
    // The report still runs in that case, with no handle.
    if (auto window = c.app()->get_window(c.window())) {
      auto xid = window->native_handle();
      if (xid.is_ok()) handle = xid.value();
    }
    focus::self_focus_report(handle, c.flag("editable"));
    return Answer::null();
  });
  // Its keyboard-grab probe must never meet keys being typed, so it waits for the inject lock.
  router.set_body("focus_diagnostic", [](Call&) { return Answer::record(inject::focus_diagnostic_report()); });
}

void register_timeline_bodies(Router& router, socket::InjectOps inject_ops) {
  router.set_body("capsule_copy_image", [](Call& c) {
    auto r = socket::capsule_copy_image(c.text("id"), c.optional_text("thumb"));
    return r.is_err() ? Answer::error(r.error()) : Answer::value(r.value());
  });
  router.set_body("timeline_image", [](Call& c) {
    auto url = socket::timeline_image(c.text("id"));
    return url ? Answer::value(*url) : Answer::null();
  });
  router.set_body("timeline_images_drop", [](Call& c) {
    // The dropped count is widened to a 64-bit integer before it becomes the JSON value.
    return Answer::value(static_cast<std::uint64_t>(socket::timeline_images_drop(c.texts("ids"))));
  });
  // Both re-inject bodies share one immutable copy of the operations. `adapt` copies the `Body` on
  // every call, and copying this capture then costs only a reference count, not a copy of the
  // operations.
  auto ops = std::make_shared<const socket::InjectOps>(std::move(inject_ops));
  router.set_body("timeline_reinject", [ops](Call& c) {
    auto result = socket::timeline_reinject(c.state<socket::Sessions>(), c.text("text"), c.text("id"), *ops);
    // An empty result is answered as null rather than as an error.
    return result ? Answer::value(*result) : Answer::null();
  });
  router.set_body("timeline_reinject_image", [ops](Call& c) {
    auto result = socket::timeline_reinject_image(c.state<socket::Sessions>(), c.text("id"), *ops);
    return result ? Answer::value(*result) : Answer::null();
  });
}

// The device page's session commands. All but `settings_update` wait for the server (up to 5.5 s
// per channel asked), so their waits go through `run_blocking` on the long-running tasks.
void register_session_bodies(Router& router) {
  router.set_body("connection_snapshot", [](Call& c) {
    return Answer::record(socket::connection_snapshot(c.state<socket::Sessions>()));
  });
  // Answers at once, without `run_blocking`, unlike the other session commands that are routed
  // through it.
  router.set_body("settings_update", [](Call& c) {
    return Answer::value(socket::settings_update(c.state<socket::Sessions>(), c.text("key"), c.json("value"),
                                                 c.optional_text("stamp")));
  });
  router.set_body("settings_list", [](Call& c) {
    auto& sessions = c.state<socket::Sessions>();
    return Answer::value(run_blocking([&] { return socket::settings_list(sessions); }));
  });
  router.set_body("refresh_pairing_code", [](Call& c) {
    auto& sessions = c.state<socket::Sessions>();
    return Answer::value(
        run_blocking([&] { return socket::refresh_pairing_code(sessions, c.optional_text("channel")); }));
  });
  router.set_body("release_mobile", [](Call& c) {
    auto& sessions = c.state<socket::Sessions>();
    return Answer::value(run_blocking([&] {
      return socket::release_mobile(sessions, c.text("id"), c.flag("revoke"), c.optional_text("channel"));
    }));
  });
  router.set_body("pc_rename", [](Call& c) {
    auto& sessions = c.state<socket::Sessions>();
    return Answer::value(run_blocking([&] { return socket::pc_rename(sessions, c.text("name")); }));
  });
}

// The bindings are made before any call can reach a body; without them, every Sessions or Offline
// command is rejected with the not-managed text.
void register_program_bodies(Router& router, const shell::Neighbours& neighbours) {
  router.bind_state<socket::Sessions>(StateKind::Sessions);
  router.bind_state<shell::OfflineState>(StateKind::Offline);
  register_adapter_bodies(router);
  register_shell_bodies(router, neighbours);
  register_injection_bodies(router);
  register_timeline_bodies(router, socket::program_inject_ops());
  register_session_bodies(router);
}

std::shared_ptr<Router> make_program_router(const shell::Neighbours& neighbours) {
  // The router is created through a shared pointer because `invoke` and `handler` call
  // `shared_from_this`, which requires that.
  auto router = std::make_shared<Router>(std::make_shared<TaskRuntime>());
  register_program_bodies(*router, neighbours);
  return router;
}

}  // namespace sorvane::bridge
