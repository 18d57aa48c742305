/*
 * Builds the command table once, on first use, from small helpers that stamp each parameter with
 * its kind and key and each command with its mode and lane. `command_table` keeps the built vector
 * in a function-local static, so every later call sees the same storage, and the pointers
 * `find_command` hands out stay valid for the rest of the program. Lookup scans the table in
 * order, so when a name appears twice, the first entry wins and the later one is never reached.
 */
#include "bridge/command_table.hpp"

#include <algorithm>

namespace sorvane::bridge {
namespace {

// The injected parameters carry the shell's fixed names. `state` defaults its name to "state",
// which is the name `Call::state<T>()` asks for when given no argument. A command with two states
// must therefore name the second one differently, as `pairing_code` does with "sidecar" and
// "cloud".
Param app() { return {ParamKind::App, "app"}; }
Param window() { return {ParamKind::Window, "window"}; }
Param state(StateKind k, std::string_view name = "state") { return {ParamKind::State, name, k}; }
Param text(std::string_view key) { return {ParamKind::String, key}; }
Param opt_text(std::string_view key) { return {ParamKind::OptionalString, key}; }
Param flag(std::string_view key) { return {ParamKind::Boolean, key}; }
Param number(std::string_view key) { return {ParamKind::Number, key}; }
Param texts(std::string_view key) { return {ParamKind::StringList, key}; }
Param any(std::string_view key) { return {ParamKind::AnyJson, key}; }
Param page_copy(std::string_view key) { return {ParamKind::PageCopy, key}; }
Param attachments(std::string_view key) { return {ParamKind::AttachmentRefs, key}; }

// These three builders are the only places that pair a mode with a lane, so an async command is
// never built with Lane::Inline.
CommandSpec sync(std::string_view name, std::vector<Param> params) {
  return {name, std::move(params), Mode::Sync, Lane::Inline};
}
// A sync command whose body may block: it runs on a task worker.
CommandSpec sync_off_loop(std::string_view name, std::vector<Param> params) {
  return {name, std::move(params), Mode::Sync, Lane::Worker};
}
// `Router::invoke` and `adapt` look only at the lane, never at the mode. An async command
// therefore takes the same path there as a `sync_off_loop` one.
CommandSpec async(std::string_view name, std::vector<Param> params) {
  return {name, std::move(params), Mode::Async, Lane::Worker};
}

// The order of a command's params is the order the adapter reads them, and it stops at the first
// that fails. For example, `pairing_code` checks the Sessions, Sidecar and Cloud bindings in that
// order, and only then reads `channel` from the arguments.
std::vector<CommandSpec> build_table() {
  using S = StateKind;
  // Each name should appear once: `find_command` returns the first match, so a later duplicate
  // could never get a body through `set_body`.
  return {
      // Application shell.
      sync("show_main", {app()}),
      sync("open_external_url", {app(), text("url")}),
      sync("open_log_directory", {app()}),
      sync("log_directory", {}),
      sync("append_forensic", {text("line")}),
      sync("ui_locale_set", {app(), text("locale")}),
      sync("autostart_state", {app()}),
      sync("autostart_set", {app(), flag("enable")}),
      sync("offline_state", {state(S::Offline)}),
      sync("offline_set", {app(), flag("enable")}),
      // Text injection.
      sync("self_focus_report", {window(), flag("editable")}),
      sync_off_loop("focus_diagnostic", {}),
      // Request handling and timeline.
      sync_off_loop("capsule_copy_image", {text("id"), opt_text("thumb")}),
      sync_off_loop("timeline_image", {text("id")}),
      sync("timeline_images_drop", {texts("ids")}),
      async("timeline_reinject", {state(S::Sessions), text("text"), text("id")}),
      async("timeline_reinject_image", {state(S::Sessions), text("id")}),
      // Server connection.
      // Session readers wait on the registry and each session's cells, never on the main loop.
      sync_off_loop("pairing_code", {state(S::Sessions), state(S::Sidecar, "sidecar"),
                                     state(S::Cloud, "cloud"), opt_text("channel")}),
      sync_off_loop("connection_snapshot", {state(S::Sessions)}),
      sync("settings_update", {state(S::Sessions), text("key"), any("value"), opt_text("stamp")}),
      async("settings_list", {state(S::Sessions)}),
      async("refresh_pairing_code", {state(S::Sessions), opt_text("channel")}),
      async("list_paired_mobiles", {state(S::Sessions), state(S::Cloud, "cloud")}),
      async("release_mobile", {state(S::Sessions), text("id"), flag("revoke"), opt_text("channel")}),
      async("pc_rename", {state(S::Sessions), text("name")}),
      // Local server supervision.
      sync("sidecar_state", {state(S::Sidecar)}),
      sync_off_loop("sidecar_retry", {app()}),
      // Cloud account and relays (the Cloud Key store reaches the keyring, which may block).
      sync_off_loop("cloud_status", {app(), state(S::Cloud), text("canonical"), texts("legacy")}),
      sync_off_loop("cloud_save_key", {app(), text("key"), text("endpoint")}),
      sync_off_loop("cloud_clear_key", {app()}),
      sync("cloud_browser_signin_begin", {app(), text("endpoint"), page_copy("page")}),
      sync("cloud_browser_signin_poll", {state(S::SignIn)}),
      sync("cloud_browser_signin_cancel", {state(S::SignIn)}),
      async("cloud_account_fetch", {state(S::Cloud)}),
      async("cloud_verification_resend", {state(S::Cloud)}),
      async("relay_latency_check", {app()}),
      // User interface bridge: the capsule window.
      sync_off_loop("caret_rect", {app()}),
      sync("capsule_position", {app()}),
      sync("capsule_start_drag", {app()}),
      sync("capsule_hide", {app()}),
      sync("capsule_move", {app(), number("x"), number("y")}),
      sync("capsule_resize", {app(), number("width"), number("height")}),
      sync("capsule_surface", {app()}),
      sync("capsule_click_through", {app(), flag("ignore")}),
      sync_off_loop("capsule_copy_text", {text("text")}),
      sync("accessibility_status", {}),
      sync("open_accessibility_settings", {}),
      // Self-update.
      sync("update_state", {state(S::Update)}),
      sync("update_set_auto_check", {flag("enabled"), state(S::Update)}),
      sync("update_dismiss_pending", {state(S::Update)}),
      async("update_check", {text("base"), state(S::Update)}),
      async("update_download", {app(), state(S::Update)}),
      async("update_apply", {app(), state(S::Update)}),
      // Timeline export and import (dialogs and archive work).
      sync_off_loop("portable_pick_save", {app(), text("title"), text("filter"), text("suggested")}),
      sync_off_loop("portable_pick_open", {app(), text("title"), text("filter")}),
      sync_off_loop("portable_export",
                    {text("path"), texts("lines"), text("readme"), attachments("attachments")}),
      sync_off_loop("portable_read_archive", {text("path")}),
      sync_off_loop("portable_picture_sizes", {texts("ids")}),
      sync_off_loop("portable_picture_digests", {texts("ids")}),
      sync_off_loop("portable_restore_pictures", {text("path"), attachments("items")}),
  };
}

}  // namespace

// A function-local static is initialised once, even when first reached from several threads at the
// same time. The span then views the vector without copying it.
std::span<const CommandSpec> command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

// The result points into the static vector, or is null when no entry matches. `Router::set_body`
// relies on it to refuse names outside the table.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace sorvane::bridge
