// `setup`, which the window shell runs once on the main thread when the "main" and "capsule"
// windows exist (hidden): window icons, the managed state in its fixed order, the bring-up of
// both channels, the launch mode, the capsule, the tray, the summon listener and the window
// diagnostics. Also the window-event handler (a close request only hides the window) and the
// window diagnostics. Main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/window_shell.hpp"
#include "shell/instance.hpp"
#include "shell/neighbours.hpp"

namespace sorvane::shell {

inline constexpr std::string_view kAutostartArg = "--sorvane-autostart";

// Success, or the tray's error (fatal to the start).
platform::ShellStatus setup(const platform::AppHandle& app, const InstanceIdentity& identity,
                            const Neighbours& neighbours);

void on_window_event(platform::Window& window, platform::WindowEvent& event);

// Sets the window's big and small icon from the compiled-in icon set.
void set_window_icons(const std::string& label, platform::Window& window,
                      const std::vector<platform::Image>& icons);

// One "[window]" line for "main", then one for "capsule".
void window_diagnostics(const platform::AppHandle& app, std::string_view tag);
// The text of one window's line after "[window] ".
std::string window_diagnostic_text(const platform::App& app, std::string_view tag,
                                   const std::string& label);

}  // namespace sorvane::shell
