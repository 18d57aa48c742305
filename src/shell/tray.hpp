// The tray: its menu (show main window, show capsule, offline toggle, status label, quit), the
// three status icons drawn in memory, and the listeners that keep texts, tooltip and icon in step
// with the connection state, the offline switch and the UI language. `build_tray` runs once from
// setup on the main thread; menu and icon events arrive on the main thread; the listeners run on
// whichever thread emits (the pumps, the offline switch, the language command).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/window_shell.hpp"
#include "shell/neighbours.hpp"

namespace sorvane::shell {

struct Rgb {
  std::uint8_t r, g, b;
};
inline constexpr Rgb kDotGrey{148, 163, 184};
inline constexpr Rgb kDotGreen{34, 197, 94};
inline constexpr Rgb kDotRed{220, 38, 38};

// A 32 x 32 straight-RGBA picture (4,096 bytes) of the tray icon with a status dot of `dot`.
platform::Image draw_status_icon(Rgb dot);

// Builds the menu, the icons and the tray and registers the three listeners; a failure to create
// an item, the menu or the tray is returned.
platform::ShellStatus build_tray(const platform::AppHandle& app, const Neighbours& neighbours);

void on_tray_menu_event(const platform::AppHandle& app, const std::string& item_id,
                        const Neighbours& neighbours);
void on_tray_icon_event(const platform::AppHandle& app, platform::TrayIconEvent event);

// Asks "Quit Sorvane?" in the current language; true only for Yes.
bool confirm_quit(const platform::AppHandle& app);

}  // namespace sorvane::shell
