// What the application shell calls of the subsystems that are built elsewhere: self-update's
// start modes and its breadcrumb, the local server's bring-up and stop, the session registry,
// the cloud account's state, the command router, the generated context and the capsule, the
// web-view storage carry-over. Each member is one seam, wired once (the program's wiring is
// `default_neighbours` in lib.cpp; tests wire their own). Members are called on the main thread
// unless their comment says otherwise.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/window_shell.hpp"
#include "shell/exit_path.hpp"

namespace sorvane::shell {

struct Neighbours {
  // ---- self-update
  // The mover and the installer runner: each runs its mode to the end and answers true when the
  // command line asked for it, else answers false at once.
  std::function<bool(const std::vector<std::string>& args)> mover_mode;
  std::function<bool(const std::vector<std::string>& args)> run_installer_runner;
  // Registers `UpdateSession` holding the breadcrumb verdict on the last update.
  std::function<void(const platform::AppHandle&)> manage_update_session;

  // ---- sessions (server connection)
  // Registers `Sessions` with both slots empty and the default channel lan.
  std::function<void(const platform::AppHandle&)> manage_sessions;
  // Under the registry lock (a poisoned lock is used all the same): whether the lan and the cloud
  // slot hold a session; nullopt when the registry is not managed.
  std::function<std::optional<std::pair<bool, bool>>(const platform::AppHandle&)> session_slots;
  // Empties a channel's slot ("lan" or "cloud"); the session that was there is dropped.
  std::function<void(const platform::AppHandle&, std::string_view channel)> clear_session;
  // The tray state the pump last emitted (nullopt: nothing cached), and emptying that cache.
  // Any thread.
  std::function<std::optional<std::string>()> cached_tray_state;
  std::function<void()> clear_tray_state_cache;

  // ---- local server
  std::function<void(const platform::AppHandle&)> manage_sidecar_state;
  // Starts the bring-up of both channels on threads of its own; returns at once.
  std::function<void(const platform::AppHandle&)> bring_up_channels;
  // Dials a channel ("lan" or "cloud") that has no session; never fails.
  std::function<void(const platform::AppHandle&, std::string_view channel)> ensure_channel;
  // Stops the local server's process when the app manages one and a child is held.
  std::function<void(const platform::AppHandle&, const ChildTermination&)> stop_sidecar;

  // ---- cloud account
  // Registers `CloudState` (loaded from cloud.bin) and `SignInState`.
  std::function<void(const platform::AppHandle&)> manage_cloud_state;
  std::function<void(const platform::AppHandle&)> manage_sign_in_state;

  // ---- user interface bridge
  // The command router set on the builder.
  platform::CommandHandler invoke_handler;
  // The generated context; runs on the context thread (no toolkit calls).
  std::function<platform::Context()> make_context;
  // Makes the capsule unfocusable and keeps it out of the task bar.
  std::function<void(const platform::AppHandle&)> configure_capsule_window;

  // ---- text injection
  // Installs the desktop backend (windows, keyboard, clipboard, accessibility) once the claim is
  // held; and at the end of the loop hands what the program still owns on the clipboard to a
  // clipboard manager and clears the keyboard's temporary key bindings.
  std::function<void()> install_desktop;
  std::function<void()> release_desktop;

  // ---- web-view storage carry-over (its outcome changes nothing that follows)
  std::function<void()> prepare_webview_profile;
};

}  // namespace sorvane::shell
