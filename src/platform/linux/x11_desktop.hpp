// The X11 facets of the desktop: windows and processes (the foreground, its process and title,
// verified activation, the focus facts, the foreground watch) and the keyboard (XTest). Each
// facet keeps X connections of its own. The program's start-up wiring builds them once and
// installs them with platform::install_desktop; the other facets are filled in beside them.
// Any thread; each facet follows its interface's thread rule.
#pragma once

#include <chrono>
#include <memory>

#include "platform/desktop.hpp"
#include "platform/linux/x11_keyboard.hpp"
#include "platform/linux/x11_windows.hpp"
#include "util/result.hpp"

namespace sorvane::platform::linux_backend {

// How long `activate` waits for the window manager.
inline constexpr std::chrono::milliseconds kActivationLimit{500};

// The windows facet; an error (kind NotImplemented) when no X display can be opened.
util::Result<std::shared_ptr<Windows>, DesktopError> make_x11_windows();
// The keyboard facet; an error (kind NotImplemented) without an X display or XTest. The spare
// keycodes it binds are cleared when it is destroyed, and at the latest when the process exits
// normally (the installed desktop lives until then).
util::Result<std::shared_ptr<Keyboard>, DesktopError> make_x11_keyboard(
    X11KeyboardTuning tuning = {});
// Clears the spare keycodes of every X11 keyboard facet still alive (the exit path may call it;
// it also runs at normal process exit). Later batches bind again as needed.
void clear_x11_key_bindings();

// The system clock with the windows and keyboard facets, each left empty when X11 cannot serve
// it (install_desktop then puts the unsupported facet in its place).
Desktop make_x11_desktop();

// The keysym of a virtual key (Windows VK numbering, as the program's key events use); 0 when
// the key has none here.
std::uint32_t keysym_for_vk(std::uint16_t vk);

// The backend's failure as the interface's error: a window that is gone (BadWindow) is `Gone`,
// the rest `System` with the X error code.
DesktopError desktop_error(const XFailure& failure, const char* what);

}  // namespace sorvane::platform::linux_backend
