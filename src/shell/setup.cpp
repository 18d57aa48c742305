/*
 * Runs the shell's one-time start: window icons, managed state, both channels, the main window
 * unless the autostart argument is present, then the tray, the summon listener and a state line
 * per window. Only a tray failure stops setup; every other failure is logged and passed over. A
 * close request on a window hides it instead, and the diagnostics helpers format one log line per
 * window.
 */
#include "shell/setup.hpp"

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "shell/offline.hpp"
#include "shell/tray.hpp"

namespace sorvane::shell {
namespace {

// "?" marks a query the shell could not answer, so the log line is still written.
std::string bool_text(const platform::ShellResult<bool>& r) {
  if (r.is_err()) return "?";
  return r.value() ? "true" : "false";
}

std::string opt_bool_text(const std::optional<bool>& b) {
  if (!b) return "?";
  return *b ? "true" : "false";
}

}  // namespace

platform::ShellStatus setup(const platform::AppHandle& app, const InstanceIdentity& identity,
                            const Neighbours& neighbours) {
  // Runs before every forensic_tagged call in setup.
  forensic::forensic_init();

  // 2. Window icons.
  const auto& icons = app->context().default_window_icon;
  // With no icon set the windows are left alone; with one, each window gets the first image
  // through set_icon and up to two through set_window_icons, and a failed set_icon is logged
  // without skipping the second step.
  if (!icons || icons->empty()) {
    forensic::forensic_tagged("shell",
                              "no default window icon was compiled in (bundle.icon) — every "
                              "window keeps the system placeholder");
  } else {
    for (const auto& window : app->windows()) {
      auto set = window->set_icon(icons->front());
      if (set.is_err()) {
        forensic::forensic_tagged(
            "shell", fmt::format("window '{}': set_icon failed ({}) — its taskbar button will fall "
                                 "back to a generic icon",
                                 window->label(), set.error()));
      }
      set_window_icons(window->label(), *window, *icons);
    }
  }

  // 3. Managed state, in this order; the handlers of other parts rely on it existing before any
  // channel is dialled and before the tray is built.
  if (neighbours.manage_sessions) neighbours.manage_sessions(app);
  if (neighbours.manage_sidecar_state) neighbours.manage_sidecar_state(app);
  // OfflineState must exist before build_tray, whose offline item label reads offline_now;
  // unmanaged, it would read as online.
  app->manage(std::make_shared<OfflineState>());
  if (neighbours.manage_cloud_state) neighbours.manage_cloud_state(app);
  if (neighbours.manage_sign_in_state) neighbours.manage_sign_in_state(app);
  if (neighbours.manage_update_session) neighbours.manage_update_session(app);

  // 4. Bring-up of both channels.
  if (neighbours.bring_up_channels) neighbours.bring_up_channels(app);

  // 5. Launch mode.
  bool autostart = false;
  // Any argument equal to kAutostartArg selects autostart, wherever it stands.
  for (const auto& arg : app->args()) autostart = autostart || arg == kAutostartArg;
  if (autostart) {
    forensic::forensic_tagged("startup",
                              "launch mode: autostart (--sorvane-autostart) — main window stays "
                              "hidden, tray only");
  } else {
    forensic::forensic_tagged("startup", "launch mode: manual — showing main window");
    show_main(app);
  }

  // 6. The capsule.
  if (neighbours.configure_capsule_window) neighbours.configure_capsule_window(app);

  // 7. The tray; its failure ends the start.
  auto tray = build_tray(app, neighbours);
  // A tray error returns at once, so the summon listener is not started and no diagnostics are
  // written.
  if (tray.is_err()) return tray;

  // 8. The summon listener.
  switch (start_summon_listener(identity, app)) {
    // Failed and Unsupported only log; setup still succeeds.
    case SummonListenerOutcome::Failed:
      forensic::forensic_tagged(
          "startup", "summon listener FAILED to start — a second launch will not surface this window");
      break;
    case SummonListenerOutcome::Unsupported:
      forensic::forensic_tagged(
          "startup",
          "summon listener not supported on this platform — a second launch still exits (single "
          "instance), it just cannot surface the running window");
      break;
    case SummonListenerOutcome::Started:
      break;
  }

  // 9. What each window looks like now.
  window_diagnostics(app, "startup");
  return util::ok();
}

void on_window_event(platform::Window& window, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::CloseRequested) return;
  // Only CloseRequested is handled: the close is cancelled and the window hidden, so it still
  // exists for show_main; a failed hide is ignored.
  event.prevent_close();
  (void)window.hide();
}

void set_window_icons(const std::string& label, platform::Window& window,
                      const std::vector<platform::Image>& icons) {
  // Without a native handle no icons are set and only a log line is written.
  if (window.native_handle().is_err()) {
    forensic::forensic_tagged(
        "shell", fmt::format("window '{}': no XID yet, so its taskbar icon was not set", label));
    return;
  }
  // The big and the small size.
  std::vector<platform::Image> sizes(icons.begin(), icons.begin() + std::min<std::size_t>(2, icons.size()));
  auto taken = window.set_icons(sizes);
  // A failed set_icons counts as zero sizes taken.
  std::size_t n = taken.is_ok() ? taken.value() : 0;
  if (n < 2) {
    forensic::forensic_tagged(
        "shell", fmt::format("window '{}': only {}/2 icon sizes loaded from resource #32512 — the "
                             "taskbar may still draw a placeholder",
                             label, n));
  }
}

std::string window_diagnostic_text(const platform::App& app, std::string_view tag,
                                   const std::string& label) {
  auto window = app.get_window(label);
  if (!window) return fmt::format("{} label={} — window not found", tag, label);
  auto pos = window->outer_position();
  auto size = window->outer_size();
  // Doubled braces print literal ones, giving e.g. "startup label=main <shell>{vis=true min=false
  // foc=true pos=10,20 size=800x600} x11{...}", with "?" for each value the window could not give.
  std::string shell_view = fmt::format(
      "{}{{vis={} min={} foc={} pos={} size={}}}", app.shell_name(), bool_text(window->is_visible()),
      bool_text(window->is_minimized()), bool_text(window->is_focused()),
      pos.is_ok() ? fmt::format("{},{}", pos.value().x, pos.value().y) : std::string("?"),
      size.is_ok() ? fmt::format("{}x{}", size.value().width, size.value().height) : std::string("?"));
  // Stays the text when native_view gives nothing; a native view without a rect prints rect=?.
  std::string native_view = "x11{unavailable}";
  if (auto nv = window->native_view()) {
    std::string rect = "?";
    if (nv->rect) rect = fmt::format("{},{},{},{}", (*nv->rect)[0], (*nv->rect)[1], (*nv->rect)[2], (*nv->rect)[3]);
    native_view = fmt::format("x11{{vis={} iconic={} foreground={} rect={}}}", opt_bool_text(nv->visible),
                              opt_bool_text(nv->iconic), opt_bool_text(nv->foreground), rect);
  }
  return fmt::format("{} label={} {} {}", tag, label, shell_view, native_view);
}

void window_diagnostics(const platform::AppHandle& app, std::string_view tag) {
  // Always "main" then "capsule"; a missing window gives a "window not found" line rather than
  // being skipped.
  for (const char* label : {"main", "capsule"}) {
    forensic::forensic_tagged("window", window_diagnostic_text(*app, tag, label));
  }
}

}  // namespace sorvane::shell
